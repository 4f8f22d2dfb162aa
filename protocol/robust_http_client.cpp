// RobustHTTPClient: server rotation over the HTTP transports.
#include "protocol/robust_http_client.h"

#include "protocol/http_transport.h"

namespace ravel {

// An empty validator is replaced, so Request can always call validator_ without checking it.
RobustHTTPClient::RobustHTTPClient(Validator validator, int timeoutMs)
    : validator_(std::move(validator)), timeoutMs_(timeoutMs) {
    if (!validator_) {
        validator_ = [](const std::string& reply) { return !reply.empty(); };
    }
}

void RobustHTTPClient::AddServer(std::string address, uint16_t port, std::string hostName) {
    servers_.push_back(Server{std::move(address), port, std::move(hostName)});
}

std::string RobustHTTPClient::Get(std::string_view path, const std::stop_token& stop) {
    return Request(false, path, {}, stop);
}

std::string RobustHTTPClient::Post(std::string_view path, const std::string& body,
                                   const std::stop_token& stop) {
    return Request(true, path, body, stop);
}

std::string RobustHTTPClient::Request(bool post, std::string_view path, const std::string& body,
                                      const std::stop_token& stop) {
    if (path.empty()) {
        return {};
    }
    std::string reply;
    // Each server is tried at most once per call; with no servers the loop never runs and the
    // empty reply is returned.
    for (size_t attempt = 0; attempt < servers_.size() && !stop.stop_requested(); ++attempt) {
        // Wraps the index back to the first server when it points past the end of the list.
        if (currentIndex_ >= servers_.size()) {
            currentIndex_ = 0;
        }
        const Server& server = servers_[currentIndex_];
        // Set before the request, so it names this server even when the attempt fails.
        currentAddress_ = server.address;
        // Only address and port form the URL; hostName goes to the transports for the fallback's
        // Host header.
        const std::string url =
            "http://" + server.address + ":" + std::to_string(server.port) + std::string(path);
        reply = post ? HttpPost(url, body, timeoutMs_, server.hostName, {}, stop)
                     : HttpGet(url, timeoutMs_, server.hostName, {}, stop);
        // After a stop, the reply is returned without advancing the index, so the next request
        // starts on the same server.
        if (validator_(reply) || stop.stop_requested()) {
            return reply;
        }
        // Example: with 3 servers starting at 1, rejections move the index to 2, then 0, then 1;
        // if every server fails, the index ends where it began.
        currentIndex_ = (currentIndex_ + 1) % servers_.size();
    }
    // This is the last reply the validator rejected; it can be non-empty.
    return reply;
}

}  // namespace ravel
