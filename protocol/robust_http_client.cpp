// RobustHTTPClient: server rotation over the HTTP transports.
#include "protocol/robust_http_client.h"

#include "protocol/http_transport.h"

namespace ravel {

RobustHTTPClient::RobustHTTPClient(Validator validator, int timeoutMs)
    : validator_(std::move(validator)), timeoutMs_(timeoutMs) {
    if (!validator_) {
        validator_ = [](const std::string& reply) { return !reply.empty(); };
    }
}

void RobustHTTPClient::AddServer(std::string address, uint16_t port, std::string hostName) {
    servers_.push_back(Server{std::move(address), port, std::move(hostName)});
}

std::string RobustHTTPClient::Get(std::string_view path) {
    return Request(false, path, {});
}

std::string RobustHTTPClient::Post(std::string_view path, const std::string& body) {
    return Request(true, path, body);
}

std::string RobustHTTPClient::Request(bool post, std::string_view path, const std::string& body) {
    if (path.empty()) {
        return {};
    }
    std::string reply;
    for (size_t attempt = 0; attempt < servers_.size(); ++attempt) {
        if (currentIndex_ >= servers_.size()) {
            currentIndex_ = 0;
        }
        const Server& server = servers_[currentIndex_];
        currentAddress_ = server.address;
        const std::string url =
            "http://" + server.address + ":" + std::to_string(server.port) + std::string(path);
        reply = post ? HttpPost(url, body, timeoutMs_, server.hostName)
                     : HttpGet(url, timeoutMs_, server.hostName);
        if (validator_(reply)) {
            return reply;
        }
        currentIndex_ = (currentIndex_ + 1) % servers_.size();
    }
    return reply;
}

}  // namespace ravel
