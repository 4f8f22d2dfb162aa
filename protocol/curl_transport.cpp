// The libcurl transport (GET and POST with the option order the service's clients have always used), URL
// splitting, and DoCurlHTTPRequest with its fallback.
#include <curl/curl.h>

#include <algorithm>
#include <stop_token>

#include "base/text_util.h"
#include "platform/linux/dns_query.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/http_transport.h"
#include "protocol/name_resolver.h"

namespace ravel {
namespace {

// libcurl's global state is set up once per process and kept: setting it up and tearing it down around
// each request is not safe while another thread's request runs.
bool CurlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Where the write callback puts a reply: a file, or memory up to a limit (the rest is counted, not kept).
struct ReplySink {
    std::string* text = nullptr;
    size_t limit = 0;
    std::FILE* file = nullptr;
    long long received = 0;
};

size_t WriteToSink(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<ReplySink*>(user);
    const size_t bytes = size * count;
    if (sink->file != nullptr) {
        const size_t written = std::fwrite(data, 1, bytes, sink->file);
        sink->received += static_cast<long long>(written);
        return written;
    }
    sink->received += static_cast<long long>(bytes);
    if (sink->text != nullptr && sink->text->size() < sink->limit) {
        sink->text->append(data, std::min(bytes, sink->limit - sink->text->size()));
    }
    return bytes;
}

// Options every request of ours sets after the ones the GET and POST lists name.
void SetCommonOptions(CURL* curl, curl_slist* resolve) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (resolve != nullptr) {
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    }
}

// libcurl asks this while the transfer runs; non-zero ends it with CURLE_ABORTED_BY_CALLBACK.
int AbortOnStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Runs the transfer to its end. With a token that can stop, the transfer runs in a multi handle whose
// wait a stop request wakes at once, so the progress callback sees the request within milliseconds
// rather than at libcurl's next idle tick (up to a second); nothing is sent when stop came first.
CURLcode Perform(CURL* curl, const std::stop_token& stop) {
    if (!stop.stop_possible()) {
        return curl_easy_perform(curl);
    }
    if (stop.stop_requested()) {
        return CURLE_ABORTED_BY_CALLBACK;
    }
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    {
        const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                const CURLMsg* message = curl_multi_info_read(multi, &left);
                code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                          : CURLE_FAILED_INIT;
                break;
            }
            // Also checked here: the callback runs only when libcurl works on the transfer.
            if (stop.stop_requested()) {
                break;
            }
            // libcurl shortens the wait to its own next time-out.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return code;
}

// Performs the request, logs its code, and hands back the received length or -1. The text is cut at
// its first NUL byte, as a C string copy would.
long long PerformAndFinish(CURL* curl, curl_slist* resolve, const char* what, const std::string& url,
                           ReplySink& sink, std::string& out, const std::stop_token& stop) {
    const CURLcode code = Perform(curl, stop);
    RAVEL_LOG(DDNSApi, 2, "CURL %s Code[%d] url[%s]\n", what, static_cast<int>(code), url.c_str());
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    if (code != CURLE_OK) {
        out.clear();
        return -1;
    }
    const size_t nul = out.find('\0');
    if (nul != std::string::npos) {
        out.resize(nul);
    }
    return sink.received;
}

curl_slist* MakeResolveList(const std::string& resolveEntry) {
    return resolveEntry.empty() ? nullptr : curl_slist_append(nullptr, resolveEntry.c_str());
}

// "host:port:a,b" for a URL whose host is a name; empty when it is a dotted address. None when the
// name does not resolve.
std::optional<std::string> ResolveEntryFor(const UrlParts& parts) {
    if (IsDottedIPv4(parts.host)) {
        return std::string();
    }
    const auto addresses = ResolveHost(parts.host);
    if (addresses.empty()) {
        return std::nullopt;
    }
    std::string entry = parts.host + ":" + std::to_string(parts.port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
        entry += (i == 0 ? "" : ",") + addresses[i];
    }
    return entry;
}

}  // namespace

bool InitNetworkLibraries() {
    const bool curl = CurlReady();
    const bool dns = os::InitDnsLibrary();
    return curl && dns;
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
    UrlParts parts;
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return std::nullopt;
    }
    parts.scheme = std::string(url.substr(0, schemeEnd));
    for (char& c : parts.scheme) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (parts.scheme != "http" && parts.scheme != "https") {
        return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    const size_t hostEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, hostEnd);
    parts.target = hostEnd == std::string_view::npos ? "/" : std::string(rest.substr(hostEnd));
    if (parts.target.front() != '/') {
        parts.target.insert(parts.target.begin(), '/');
    }
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    parts.port = parts.scheme == "https" ? 443 : 80;
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view portText = authority.substr(colon + 1);
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        const long long port = AtoI(portText);
        if (port < 1 || port > 65535) {
            return std::nullopt;
        }
        parts.port = static_cast<unsigned>(port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) {
        return std::nullopt;
    }
    parts.host = std::string(authority);
    return parts;
}

long CurlTimeoutSeconds(int timeoutMs) {
    return timeoutMs > 0 ? timeoutMs / 1000 : 0;
}

long long PLCurlGet(const std::string& url, const std::string* cookie, long timeoutSeconds, std::string& out,
                    size_t outLimit, std::FILE* outFile, const std::string& resolveEntry,
                    const std::stop_token& stop) {
    out.clear();
    CURL* curl = CurlReady() ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        return -1;
    }
    curl_slist* resolve = MakeResolveList(resolveEntry);
    ReplySink sink{outFile == nullptr ? &out : nullptr, outLimit, outFile, 0};
    if (cookie != nullptr) {
        curl_easy_setopt(curl, CURLOPT_COOKIE, cookie->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    SetCommonOptions(curl, resolve);
    return PerformAndFinish(curl, resolve, "GET", url, sink, out, stop);
}

long long PLCurlPost(const std::string& url, const std::string* body, const std::string* cookie,
                     long timeoutSeconds, std::string& out, size_t outLimit, const std::string& resolveEntry,
                     const std::stop_token& stop) {
    out.clear();
    CURL* curl = CurlReady() ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        return -1;
    }
    curl_slist* resolve = MakeResolveList(resolveEntry);
    ReplySink sink{&out, outLimit, nullptr, 0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (cookie != nullptr) {
        curl_easy_setopt(curl, CURLOPT_COOKIE, cookie->c_str());
    }
    // Without a body the POST is empty: libcurl would otherwise read one from standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body != nullptr ? body->c_str() : "");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    // The cookie engine on without reading a file: a fixed file in /tmp could be planted by anyone.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    SetCommonOptions(curl, resolve);
    return PerformAndFinish(curl, resolve, "POST", url, sink, out, stop);
}

std::string CurlHTTPRequest(std::string_view method, const std::string& url, int timeoutMs,
                            const std::string& body, const std::string& downloadFile,
                            const std::stop_token& stop) {
    const auto parts = SplitUrl(url);
    if (!parts || (method != "GET" && method != "POST") || stop.stop_requested()) {
        return {};
    }
    const auto resolveEntry = ResolveEntryFor(*parts);
    if (!resolveEntry) {
        RAVEL_LOG(DDNSApi, 1, "CURL host[%s] does not resolve\n", parts->host.c_str());
        return {};
    }
    const long seconds = CurlTimeoutSeconds(timeoutMs);
    std::string reply;
    if (method == "POST") {
        PLCurlPost(url, &body, nullptr, seconds, reply, kCurlReplyLimit, *resolveEntry, stop);
        return reply;
    }
    if (downloadFile.empty()) {
        PLCurlGet(url, nullptr, seconds, reply, kCurlReplyLimit, nullptr, *resolveEntry, stop);
        return reply;
    }
    std::FILE* file = std::fopen(downloadFile.c_str(), "wbe");
    if (file == nullptr) {
        return {};
    }
    const long long got = PLCurlGet(url, nullptr, seconds, reply, kCurlReplyLimit, file, *resolveEntry, stop);
    const bool closed = std::fclose(file) == 0;
    return got >= 0 && closed ? downloadFile : std::string();
}

std::string DoCurlHTTPRequest(std::string_view method, const std::string& url, int timeoutMs,
                              const std::string& body, const std::string& hostName,
                              const std::string& downloadFile, const std::string& extraHeaders,
                              const std::stop_token& stop) {
    std::string reply;
    if (CurlReady()) {
        reply = CurlHTTPRequest(method, url, timeoutMs, body, downloadFile, stop);
        RAVEL_LOG(DDNSApi, 2, "DoCurlHTTPRequest:%s \n", reply.c_str());
    }
    if (reply.empty() && !stop.stop_requested()) {
        reply = FallbackHttpRequest(method, url, timeoutMs, body, hostName, downloadFile, extraHeaders, stop);
    }
    return reply;
}

std::string HttpGet(const std::string& url, int timeoutMs, const std::string& hostName,
                    const std::string& downloadFile, const std::stop_token& stop) {
    return DoCurlHTTPRequest("GET", url, timeoutMs, {}, hostName, downloadFile, {}, stop);
}

std::string HttpPost(const std::string& url, const std::string& body, int timeoutMs,
                     const std::string& hostName, const std::string& downloadFile,
                     const std::stop_token& stop) {
    return DoCurlHTTPRequest("POST", url, timeoutMs, body, hostName, downloadFile, {}, stop);
}

std::string HttpGetWithTimeout(const std::string& url, int timeoutMs, const std::string& hostName) {
    return HttpGet(url, timeoutMs, hostName, {});
}

}  // namespace ravel
