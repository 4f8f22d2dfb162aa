// The fallback HTTP transport (cpp-httplib) with its watchdog thread, which ends a request that is still
// running when its time-out has passed or a stop is requested.
#include <httplib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/stop_wait.h"
#include "base/text_util.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/http_transport.h"
#include "protocol/name_resolver.h"

namespace ravel {
namespace {

using Steady = std::chrono::steady_clock;

// The watchdog's step before its first check: a shorter time-out counts as this long.
constexpr int kWatchdogStepMs = 500;
// Once the request is to end, the client is stopped again at this interval until the request returns
// (a stop that comes while the connection is still being made has nothing to end yet).
constexpr auto kRestopInterval = std::chrono::milliseconds(100);

// One watchdog per request: a thread that stops the client at the deadline or on a stop request through
// cancel, unless the request finished first. The owner ends it with Finish (or the destructor), which
// joins it.
class RequestWatchdog {
  public:
    RequestWatchdog(httplib::Client& client, Steady::time_point deadline, const std::stop_token& cancel)
        : cancel_(cancel), onCancel_(cancel, [this] { wake_.Notify(); }) {
        try {
            thread_ = std::jthread([this, &client, deadline](const std::stop_token& finished) {
                Run(finished, client, deadline);
            });
        } catch (const std::system_error&) {
            RAVEL_LOG(DDNSApi, 1, "Create MonitorThreadProc failed!\n");
        }
    }
    ~RequestWatchdog() { Finish(); }
    RequestWatchdog(const RequestWatchdog&) = delete;
    RequestWatchdog& operator=(const RequestWatchdog&) = delete;

    // Marks the request finished and waits for the thread to end.
    void Finish() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    // Whether the watchdog ended the request: at its deadline, or on the stop request.
    bool fired() const { return fired_.load(); }
    bool cancelled() const { return cancelled_.load(); }

  private:
    void Run(const std::stop_token& finished, httplib::Client& client, Steady::time_point deadline) {
        pthread_setname_np(pthread_self(), "ravel-http-wd");
        const bool stopRequested =
            wake_.WaitUntil(finished, deadline, [this] { return cancel_.stop_requested(); });
        if (finished.stop_requested()) {
            return;
        }
        (stopRequested ? cancelled_ : fired_).store(true);
        while (!finished.stop_requested()) {
            client.stop();
            wake_.WaitFor(finished, kRestopInterval, [] { return false; });
        }
    }

    std::atomic<bool> fired_{false};
    std::atomic<bool> cancelled_{false};
    StopWaiter wake_;
    const std::stop_token cancel_;
    // Wakes the thread on a stop request; may run at once, so it comes after the members it uses.
    const std::stop_callback<std::function<void()>> onCancel_;
    std::jthread thread_;  // last: started after the members it uses, joined before they go
};

// Adds "Name: value" lines (CR LF or LF separated) to headers; false for a line without a name.
bool AddHeaderLines(std::string_view text, httplib::Headers& headers) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = TrimSpaces(line);
        if (line.empty()) {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        headers.emplace(std::string(TrimSpaces(line.substr(0, colon))),
                        std::string(TrimSpaces(line.substr(colon + 1))));
    }
    return true;
}

}  // namespace

std::string FallbackHttpRequest(std::string_view method, const std::string& url, int timeoutMs,
                                const std::string& body, const std::string& hostName,
                                const std::string& downloadFile, const std::string& extraHeaders,
                                const std::stop_token& stop) {
    if (url.empty() || (method != "GET" && method != "POST") || stop.stop_requested()) {
        return {};
    }
    const auto parts = SplitUrl(url);
    if (!parts) {
        RAVEL_LOG(DDNSApi, 1, "Error:InternetCrackUrl failed!\n");
        return {};
    }
    const std::vector<std::string> addresses = ResolveHost(parts->host);
    if (addresses.empty()) {
        RAVEL_LOG(DDNSApi, 1, "Error:InternetConnect failed!\n");
        return {};
    }
    const auto timeout = std::chrono::milliseconds(std::max(timeoutMs, kWatchdogStepMs));
    const Steady::time_point deadline = Steady::now() + timeout;

    httplib::Client client(parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port));
    if (!client.is_valid()) {
        RAVEL_LOG(DDNSApi, 1, "Error:InternetConnect failed!\n");
        return {};
    }
    if (!IsDottedIPv4(parts->host)) {
        client.set_hostname_addr_map({{parts->host, addresses.front()}});
    }
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    client.set_url_encode(false);
    client.set_keep_alive(false);
    client.set_follow_location(false);
    client.enable_server_certificate_verification(false);

    httplib::Request request;
    request.method = std::string(method);
    request.path = parts->target;
    request.headers.emplace("User-Agent", kFallbackUserAgent);
    if (!hostName.empty()) {
        request.headers.emplace("Host", hostName);
    }
    if (method == "POST") {
        request.headers.emplace("Content-type", "application/x-www-form-urlencoded");
        request.body = body;
    }
    if (!AddHeaderLines(extraHeaders, request.headers)) {
        RAVEL_LOG(DDNSApi, 1, "Error:HttpAddRequestHeaders failed, lasterror:%u!\n", 0u);
        return {};
    }

    std::FILE* file = nullptr;
    if (!downloadFile.empty()) {
        file = std::fopen(downloadFile.c_str(), "wbe");
        if (file == nullptr) {
            RAVEL_LOG(DDNSApi, 1, "Error:cannot open download file[%s]\n", downloadFile.c_str());
            return {};
        }
    }
    int status = 0;
    bool tooLong = false;
    bool writeFailed = false;
    std::string reply;
    request.response_handler = [&status](const httplib::Response& response) {
        status = response.status;
        return response.status == 200;
    };
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        if (file != nullptr) {
            writeFailed = std::fwrite(data, 1, size, file) != size;
            return !writeFailed;
        }
        if (size > kFallbackReplyLimit - reply.size()) {
            tooLong = true;
            return false;
        }
        reply.append(data, size);
        return true;
    };

    RequestWatchdog watchdog(client, deadline, stop);
    const httplib::Result result = client.send(request);
    watchdog.Finish();
    const bool closed = file == nullptr || std::fclose(file) == 0;

    if (status != 0 && status != 200) {
        RAVEL_LOG(DDNSApi, 1, "Status code is not 200\n");
        return {};
    }
    if (!result || result->status != 200) {
        RAVEL_LOG(DDNSApi, 1, "Error:HttpSendRequest failed, lasterror:%u!\n",
                  static_cast<unsigned>(result.error()));
        if (watchdog.fired()) {
            RAVEL_LOG(DDNSApi, 1, "HttpRequest timed out after %d ms url[%s]\n",
                      static_cast<int>(timeout.count()), url.c_str());
        }
        if (watchdog.cancelled()) {
            RAVEL_LOG(DDNSApi, 1, "HttpRequest ended by a stop request url[%s]\n", url.c_str());
        }
        if (tooLong) {
            RAVEL_LOG(DDNSApi, 1, "HttpRequest reply longer than %zu bytes url[%s]\n", kFallbackReplyLimit,
                      url.c_str());
        }
        return {};
    }
    if (file != nullptr) {
        return closed && !writeFailed ? downloadFile : std::string();
    }
    return reply;
}

}  // namespace ravel
