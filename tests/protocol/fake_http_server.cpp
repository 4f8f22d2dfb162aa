// The scripted loopback HTTP server of the transport tests.
#include "tests/protocol/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace ravel::test {
namespace {

using Clock = std::chrono::steady_clock;
// Caps how long a Silent or Trickle step holds one connection, so a client that never hangs up
// cannot keep the serving thread busy past it.
constexpr auto kHoldLimit = std::chrono::seconds(30);

// Waits up to ms for fd to become readable; false on time-out.
bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE. Any error or zero-byte send gives false.
bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Lower-cases ASCII letters only, so header names can be looked up in lower case whatever case the
// client used.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

// Reads one request (head and Content-Length body), within 5 s and 64 KiB.
bool ReadRequest(int fd, FakeHttpServer::Request& out) {
    std::string data;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    size_t headEnd = std::string::npos;
    size_t want = 0;
    // Stops at the deadline or once 64 KiB are buffered. After either, a request whose head
    // arrived is still returned, with the body cut to what was read.
    while (Clock::now() < deadline && data.size() < 65536) {
        // Done once the head is parsed and the buffer holds head, blank line and body. For
        // example, a terminator at 100 and Content-Length 5 need 100 + 4 + 5 = 109 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) {
            break;
        }
        if (!WaitReadable(fd, 100)) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the client closed before a complete request, and a negative value is a
        // receive error. Either way the request is not recorded.
        if (n <= 0) {
            return false;
        }
        data.append(buffer, static_cast<size_t>(n));
        // The head is parsed only once, on the chunk that first completes the blank line. Later
        // chunks only add body bytes.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            size_t pos = data.find("\r\n") + 2;
            const std::string requestLine = data.substr(0, pos - 2);
            const size_t sp1 = requestLine.find(' ');
            const size_t sp2 = requestLine.find(' ', sp1 + 1);
            out.method = requestLine.substr(0, sp1);
            out.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
            // Walks each header line up to the terminator. Lines without a colon are ignored,
            // leading spaces of a value are dropped, and a repeated name keeps its last value.
            while (pos < headEnd) {
                const size_t end = data.find("\r\n", pos);
                const std::string line = data.substr(pos, end - pos);
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    const size_t value = line.find_first_not_of(' ', colon + 1);
                    out.headers[Lower(line.substr(0, colon))] =
                        value == std::string::npos ? std::string() : line.substr(value);
                }
                pos = end + 2;
            }
            const auto length = out.headers.find("content-length");
            // A missing or non-numeric Content-Length gives 0, so the request ends with its head.
            want = length == out.headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10);
        }
    }
    if (headEnd == std::string::npos) {
        return false;
    }
    out.body = data.substr(headEnd + 4, want);
    return true;
}

}  // namespace

FakeHttpServer::FakeHttpServer(const std::string& address, std::vector<Step> script)
    : address_(address), script_(std::move(script)) {
    // The port is left zero so bind picks a free one, which getsockname reads back.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    socklen_t length = sizeof sin;
    // Any failure, an empty script included, leaves listenFd_ at -1. Then ok() is false and no
    // thread starts, so Serve can always index the script's last step.
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0 || script_.empty()) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    listenFd_ = fd;
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Set before the join. Serve and the hold loops check it every 50 to 100 ms, but a request
    // still being read can delay the join by up to 5 s.
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    // Closed only after the join, since the serving thread polls and accepts on it until then.
    if (listenFd_ >= 0) {
        close(listenFd_);
    }
}

std::string FakeHttpServer::Url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<FakeHttpServer::Request> FakeHttpServer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

bool FakeHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return requestsChanged_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::Serve() {
    // Advances for each accepted connection, even one whose request cannot be read. The clamp
    // repeats the last step: with two steps, connections 0, 1, 2, 3 get steps 0, 1, 1, 1.
    size_t next = 0;
    while (!stop_.load()) {
        if (!WaitReadable(listenFd_, 50)) {
            continue;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const Step& step = script_[std::min(next, script_.size() - 1)];
        ++next;
        // Connections are served one at a time, and others wait in the listen backlog.
        Handle(fd, step);
        close(fd);
    }
}

void FakeHttpServer::Handle(int fd, const Step& step) {
    Request request;
    if (!ReadRequest(fd, request)) {
        return;
    }
    {
        // Recorded before any reply, so WaitForRequests can wake a test while the client is still
        // held by a Silent or Trickle step.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }
    requestsChanged_.notify_all();
    const auto until = Clock::now() + kHoldLimit;
    switch (step.kind) {
        case Step::Kind::Reply:
            // The reason phrase is always "Status" whatever the code. The exact length and
            // Connection: close let the client stop at the body's end.
            SendAll(fd, "HTTP/1.1 " + std::to_string(step.status) + " Status\r\nContent-Length: " +
                            std::to_string(step.body.size()) + "\r\nConnection: close\r\n\r\n" + step.body);
            break;
        case Step::Kind::Close:
            break;
        case Step::Kind::Silent:
            // Until the client closes (readable with nothing to read) or the server stops.
            while (!stop_.load() && Clock::now() < until) {
                // Readable with recv returning 0 means the client hung up. Any data it sends is
                // read and dropped.
                if (WaitReadable(fd, 50)) {
                    char byte = 0;
                    if (recv(fd, &byte, 1, 0) <= 0) {
                        break;
                    }
                }
            }
            break;
        case Step::Kind::Trickle:
            // The promised 100000 bytes are never all sent. The loop ends on stop, at the hold
            // limit, or when a send fails after the client has gone.
            if (SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n")) {
                while (!stop_.load() && Clock::now() < until && SendAll(fd, "x")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            break;
    }
}

}  // namespace ravel::test
