// UDP request and reply over a connected socket, with one poll that a stop request or the deadline ends.
#include "platform/linux/udp_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include "platform/linux/process.h"

namespace ravel::os {

namespace {}  // namespace

int UdpExchange(std::string_view address, uint16_t port, std::string_view request, size_t maxReply,
                std::chrono::milliseconds timeout, const std::stop_token& stop, std::string& reply) {
    // Cleared first, so every error return leaves reply empty; only the success path at the end
    // fills it.
    reply.clear();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    const std::string text(address);
    if (::inet_pton(AF_INET, text.c_str(), &peer.sin_addr) != 1) {
        return EINVAL;
    }
    // Checked before any descriptor is created, so a stop requested in advance costs no socket.
    if (stop.stop_requested()) {
        return ECANCELED;
    }
    const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (sock.Get() < 0) {
        return errno;
    }
    // Connecting fixes the peer, so recv sees only that peer's datagrams and an ICMP refusal comes
    // back from recv as ECONNREFUSED.
    if (::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        return errno;
    }
    // The stop request reaches the poll through an event descriptor.
    const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.Get() < 0) {
        return errno;
    }
    // Declared after wake, so it is destroyed first and the callback is unregistered before the
    // eventfd closes; if stop is already requested, constructing it runs the callback at once and
    // the eventfd is readable for the first poll.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (stop.stop_possible()) {
        onStop.emplace(stop, std::function<void()>([fd = wake.Get()] {
                           const uint64_t one = 1;
                           [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
                       }));
    }
    if (::send(sock.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        return errno;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer(maxReply, '\0');
    for (;;) {
        if (stop.stop_requested()) {
            return ECANCELED;
        }
        // Truncated to whole milliseconds: with 0.4 ms left, left is 0 and the exchange ends with
        // ETIMEDOUT instead of polling for zero time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd fds[2] = {{sock.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
        // Rounded up, so that the deadline has passed when poll times out.
        const int r = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A stop wins over a datagram that arrived in the same poll.
        if (fds[1].revents != 0) {
            return ECANCELED;
        }
        if (fds[0].revents == 0) {
            continue;  // the loop's head decides whether the deadline has passed
        }
        // MSG_DONTWAIT stops a readiness that vanished from blocking the call; EAGAIN then returns
        // to the loop head.
        const ssize_t n = ::recv(sock.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return errno;
        }
        buffer.resize(static_cast<size_t>(n));
        reply = std::move(buffer);
        return 0;
    }
}

}  // namespace ravel::os
