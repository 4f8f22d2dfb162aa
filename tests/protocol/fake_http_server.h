// A scripted HTTP server on a loopback address for transport tests: it answers connections one after
// another with the next step of its script and records every request it read (head and body).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravel::test {

class FakeHttpServer {
  public:
    // What the server does with one connection.
    struct Step {
        enum class Kind {
            Reply,    // a complete reply with status and body
            Close,    // read the request, close without a reply
            Silent,   // read the request, answer nothing until the client goes away
            Trickle,  // reply headers promising 100000 bytes, then one byte every 100 ms
        };
        Kind kind = Kind::Reply;
        int status = 200;
        std::string body;
    };
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    // Listens on address (dotted IPv4) at a free port. Steps are taken in order, one per connection; the
    // last step repeats. A connection is held for at most 30 s.
    FakeHttpServer(const std::string& address, std::vector<Step> script);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    unsigned port() const { return port_; }
    // "http://ADDR:PORT" + path.
    std::string Url(const std::string& path) const;
    std::vector<Request> Requests() const;
    // Waits until the server has read at least count requests, at most timeout. True when it has.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  private:
    void Serve();
    void Handle(int fd, const Step& step);

    std::string address_;
    unsigned port_ = 0;
    int listenFd_ = -1;
    std::vector<Step> script_;
    mutable std::mutex lock_;
    mutable std::condition_variable requestsChanged_;
    std::vector<Request> requests_;  // guarded by lock_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ravel::test
