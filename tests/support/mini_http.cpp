// A minimal HTTP/1.0 client for tests.
#include "tests/support/mini_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ravel::test {
namespace {

// Cap on the bytes kept from one reply (1 MiB); reading stops once the next chunk would pass it,
// and the reply is then parsed from what was kept so far.
constexpr size_t kMaxReply = 1 << 20;

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, clamped at 0 once it has passed, because a negative poll
// timeout would wait without end; after the deadline every later poll returns at once.
int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connected non-blocking socket, or -1.
int Connect(const std::string& endpoint, Clock::time_point deadline) {
    int fd = -1;
    int rc = -1;
    // An endpoint beginning with "unix:" names a socket path after those five characters; anything
    // else is split at its last colon into a dotted IPv4 address and a port.
    if (endpoint.rfind("unix:", 0) == 0) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        const std::string path = endpoint.substr(5);
        // The zeroed sun_path must keep at least one byte as the path's terminator, so a path of
        // sizeof sun_path bytes or more is refused.
        if (path.size() >= sizeof sun.sun_path) {
            return -1;
        }
        std::memcpy(sun.sun_path, path.data(), path.size());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return -1;
        }
        rc = connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
    } else {
        const size_t colon = endpoint.rfind(':');
        if (colon == std::string::npos) {
            return -1;
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(std::strtol(endpoint.c_str() + colon + 1, nullptr, 10)));
        if (inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &sin.sin_addr) != 1) {
            return -1;
        }
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return -1;
        }
        rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    // A non-blocking connect still under way reports EINPROGRESS; the socket turns writable when
    // it ends, and SO_ERROR then tells whether it succeeded. Only this case waits; any other
    // failure, or a wait cut off by the deadline, closes the socket and gives -1.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, MillisLeft(deadline)) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err == 0) {
            rc = 0;
        }
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a send to a peer that has closed fail with an error instead of
        // raising SIGPIPE.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // A full send buffer (EAGAIN), an interrupted call or a zero-byte send waits here for
        // writability; the deadline passing first ends with false.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, MillisLeft(deadline)) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

HttpReply HttpRequest(const std::string& endpoint, const std::string& method, const std::string& target,
                      const std::string& body, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    HttpReply reply;
    const int fd = Connect(endpoint, deadline);
    if (fd < 0) {
        return reply;
    }
    // With HTTP/1.0 and Connection: close the server ends its reply by closing the connection,
    // which is how the read loop below knows it has the whole reply.
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: refsvc\r\nConnection: close\r\n";
    // Content headers are sent whenever there is a body, and for POST even without one, e.g.
    // "Content-Length: 0".
    if (!body.empty() || method == "POST") {
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    std::string received;
    if (SendAll(fd, request, deadline)) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Running out of time discards any partial reply, so the caller sees status 0.
            if (poll(&p, 1, MillisLeft(deadline)) != 1) {
                received.clear();  // timed out: no complete reply
                break;
            }
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // EAGAIN and EINTR go back to poll; recv returning 0 means the server closed, the
            // normal end of a reply.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (n <= 0 || received.size() + static_cast<size_t>(n) > kMaxReply) {
                break;
            }
            received.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    // "HTTP/1.x NNN ...", headers, an empty line, the body up to the close.
    const size_t headEnd = received.find("\r\n\r\n");
    // A status is parsed only from text that starts "HTTP/1.", has at least 12 bytes and holds a
    // blank line; for "HTTP/1.0 200 OK" the three bytes from offset 9 are "200".
    if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12 || headEnd == std::string::npos) {
        return reply;
    }
    reply.status = static_cast<int>(std::strtol(received.substr(9, 3).c_str(), nullptr, 10));
    reply.body = received.substr(headEnd + 4);
    return reply;
}

std::string UrlEncode(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Each other byte becomes "%" and the upper-case hex digits of its high and low four
            // bits, e.g. '/' (0x2F) gives "%2F"; reading bytes as unsigned char keeps values over
            // 127 from going negative.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace ravel::test
