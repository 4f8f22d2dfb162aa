// RobustHTTPClient: one request tried on a list of servers in turn, starting with the last one that gave
// an accepted reply.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

class RobustHTTPClient {
  public:
    // Accepts or rejects a reply; the default accepts every non-empty reply.
    using Validator = std::function<bool(const std::string& reply)>;

    struct Server {
        std::string address;  // host name or dotted address, used in the URL
        uint16_t port = 0;
        std::string hostName;  // sent as the Host header by the fallback transport

        bool operator==(const Server&) const = default;
    };

    explicit RobustHTTPClient(Validator validator = {}, int timeoutMs = 5000);

    void AddServer(std::string address, uint16_t port, std::string hostName);

    // Sends GET path (or POST path with the form body) to the servers in turn, from the current index on,
    // at most once each, through HttpGet / HttpPost with this client's time-out. Returns the first
    // accepted reply (the current index then stays on its server), else the last reply. An empty path
    // gives the empty reply at once. A stop request through stop ends the attempt under way at once and
    // tries no further server; the current index then stays where it was, as the interruption says nothing
    // about the server. The object is not shared between threads while a request runs.
    std::string Get(std::string_view path, const std::stop_token& stop = {});
    std::string Post(std::string_view path, const std::string& body, const std::stop_token& stop = {});

    // The address text of the server of the last attempt; empty before any request.
    const std::string& CurrentServerAddress() const { return currentAddress_; }
    // The index of the server the next request starts with.
    size_t CurrentIndex() const { return currentIndex_; }
    const std::vector<Server>& Servers() const { return servers_; }
    int TimeoutMs() const { return timeoutMs_; }

  private:
    std::string Request(bool post, std::string_view path, const std::string& body,
                        const std::stop_token& stop);

    Validator validator_;
    int timeoutMs_;
    std::vector<Server> servers_;
    size_t currentIndex_ = 0;
    std::string currentAddress_;
};

}  // namespace ravel
