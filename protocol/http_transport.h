// The HTTP transports beneath every request to the service: libcurl first, an independent second client
// (cpp-httplib, with a watchdog) when libcurl gives nothing. Transports never throw; every failure is an
// empty reply and a log line. Every request takes an optional stop token: a stop request ends the request
// under way at once as a failure (a connection the fallback is still making runs to its connect time-out
// first), and a request asked for after it sends nothing. The default token never stops.
#pragma once

#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace ravel {

// The libcurl transport keeps at most this many bytes of a reply.
inline constexpr size_t kCurlReplyLimit = 40960;
// The fallback transport keeps at most this many bytes of a reply held in memory (a reply written to a
// download file is not limited); a longer reply counts as a failure.
inline constexpr size_t kFallbackReplyLimit = 1u << 20;
// User agent of the fallback transport.
inline constexpr const char* kFallbackUserAgent =
    "Mozilla/4.0 (compatible; MSIE 6.00; Windows NT 5.2; Pelorin)";

// Sets up libcurl's and the DNS library's process-wide state once. A program calls it on its main thread
// before any other thread starts (the transports would otherwise do it on first use, on whichever thread).
// False when either failed.
bool InitNetworkLibraries();

// The parts of an "http://host:port/path?query" URL.
struct UrlParts {
    std::string scheme;  // "http" or "https", lower case
    std::string host;
    unsigned port = 0;   // the scheme's port when the URL names none
    std::string target;  // path and query, "/" when the URL has none
};

// Splits an http or https URL; none for another scheme, an empty host or a port outside 1 to 65535.
std::optional<UrlParts> SplitUrl(std::string_view url);

// The libcurl time-out for a request time-out: whole seconds, truncated (999 ms gives 0, which libcurl
// takes as "no time-out").
long CurlTimeoutSeconds(int timeoutMs);

// One libcurl GET: cookie header (when given), URL, the write target (outFile when given, else memory),
// connect and total time-outs of timeoutSeconds, redirects followed, certificate checks off. Returns the
// number of bytes received, or -1 on failure (logged with the libcurl code). out receives the text, cut at
// its first NUL byte and at outLimit bytes (nothing when outFile is given). resolveEntry, when not
// empty, pins the URL's host to addresses ("host:port:addr[,addr]", libcurl's resolve form). A stop
// request ends the transfer with -1. Any thread.
long long PLCurlGet(const std::string& url, const std::string* cookie, long timeoutSeconds, std::string& out,
                    size_t outLimit, std::FILE* outFile, const std::string& resolveEntry = {},
                    const std::stop_token& stop = {});

// One libcurl POST: URL, cookie header, post body (when given, else an empty body), both time-outs, the
// cookie engine on, certificate checks off; redirects are not followed. Result and out as PLCurlGet.
// Any thread.
long long PLCurlPost(const std::string& url, const std::string* body, const std::string* cookie,
                     long timeoutSeconds, std::string& out, size_t outLimit,
                     const std::string& resolveEntry = {}, const std::stop_token& stop = {});

// The libcurl step of DoCurlHTTPRequest alone: method "GET" or "POST", the time-out in whole seconds, a
// kCurlReplyLimit reply, the host name resolved through ResolveHost (name_resolver.h). Returns the reply
// text, or with downloadFile the file's name once the transfer completed; empty on failure. Any thread.
std::string CurlHTTPRequest(std::string_view method, const std::string& url, int timeoutMs,
                            const std::string& body, const std::string& downloadFile,
                            const std::stop_token& stop = {});

// The fallback transport: one request with the Host header (hostName, when not empty), the form content
// type for POST, extraHeaders ("Name: value" lines separated by CR LF), relaxed certificate checks and a
// connect time-out; a watchdog ends the request when timeoutMs (at least 500 ms) has passed. A status
// other than 200 gives the empty reply. With downloadFile the body goes into that file and the reply is
// its name. Empty on any failure. The watchdog also ends the request on a stop request. Any thread; the
// watchdog thread is joined before this returns.
std::string FallbackHttpRequest(std::string_view method, const std::string& url, int timeoutMs,
                                const std::string& body, const std::string& hostName,
                                const std::string& downloadFile, const std::string& extraHeaders,
                                const std::stop_token& stop = {});

// libcurl first, then, when its reply is empty and no stop was requested, the fallback transport with the
// same request. The host name goes only to the fallback. Returns the reply, empty on failure. Any thread.
std::string DoCurlHTTPRequest(std::string_view method, const std::string& url, int timeoutMs,
                              const std::string& body, const std::string& hostName,
                              const std::string& downloadFile, const std::string& extraHeaders,
                              const std::stop_token& stop = {});

// DoCurlHTTPRequest with the method filled in and no extra headers.
std::string HttpGet(const std::string& url, int timeoutMs, const std::string& hostName,
                    const std::string& downloadFile = {}, const std::stop_token& stop = {});
std::string HttpPost(const std::string& url, const std::string& body, int timeoutMs,
                     const std::string& hostName, const std::string& downloadFile = {},
                     const std::stop_token& stop = {});

// HttpGet without a download file.
std::string HttpGetWithTimeout(const std::string& url, int timeoutMs, const std::string& hostName = {});

}  // namespace ravel
