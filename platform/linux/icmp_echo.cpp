// One ICMP echo with a TTL over a raw or a datagram ICMP socket; the answer matched to it.
#include "platform/linux/icmp_echo.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "base/icmp_packet.h"

#include "platform/linux/process.h"

namespace ravel::os {
namespace {

int OpenSocket(EchoSocketKind kind) {
    const int type = kind == EchoSocketKind::Raw ? SOCK_RAW : SOCK_DGRAM;
    return ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
}

// Echo ids and sequences: a random start per process, then one step of each per echo, so that two echoes of
// this process never look alike, other processes are unlikely to use the same pair, and every echo starts
// a connection of its own in the routers' connection tracking (which keys echoes by id alone).
struct EchoNumbers {
    uint16_t id;
    uint16_t sequence;
};

EchoNumbers NextEchoNumbers() {
    static const uint32_t start = std::random_device{}();
    static std::atomic<uint32_t> count{0};
    const uint32_t n = count.fetch_add(1);
    return {static_cast<uint16_t>((start >> 16) + n), static_cast<uint16_t>(start + n)};
}

std::string Dotted(uint32_t hostOrder) {
    in_addr address{};
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

EchoStatus StatusOf(IcmpAnswerKind kind) {
    switch (kind) {
        case IcmpAnswerKind::EchoReply:
            return EchoStatus::Reply;
        case IcmpAnswerKind::TimeExceeded:
            return EchoStatus::TimeExceeded;
        case IcmpAnswerKind::Unreachable:
            return EchoStatus::Unreachable;
        case IcmpAnswerKind::None:
            break;
    }
    return EchoStatus::NoAnswer;
}

// Waits for events on fd until deadline; false when the time ran out or poll failed.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, short& revents) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        revents = entry.revents;
        return true;
    }
}

EchoOutcome ReadRaw(int fd, uint32_t target, uint16_t id, uint16_t sequence,
                    std::chrono::steady_clock::time_point deadline) {
    // Every ICMP packet of the machine's namespace arrives here; large enough for any report.
    std::array<uint8_t, 1500> packet{};
    short revents = 0;
    while (WaitFor(fd, POLLIN, deadline, revents)) {
        for (;;) {
            const ssize_t got = ::recv(fd, packet.data(), packet.size(), 0);
            if (got < 0) {
                break;  // EAGAIN: wait again
            }
            uint32_t from = 0;
            const auto kind =
                MatchRawIcmpAnswer(packet.data(), static_cast<size_t>(got), target, id, sequence, from);
            if (kind != IcmpAnswerKind::None) {
                return {StatusOf(kind), Dotted(from)};
            }
        }
    }
    return {EchoStatus::NoAnswer, {}};
}

// One report from the error queue of a datagram socket; None when it is not about this echo.
EchoOutcome ReadErrorQueue(int fd, uint16_t sequence) {
    std::array<uint8_t, 576> returned{};
    alignas(cmsghdr) std::array<char, 512> control{};
    sockaddr_in offender{};
    iovec io{returned.data(), returned.size()};
    msghdr message{};
    message.msg_name = &offender;
    message.msg_namelen = sizeof offender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(fd, &message, MSG_ERRQUEUE);
    if (got < 0) {
        return {EchoStatus::Failed, {}};
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR ||
            c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) {
            continue;
        }
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        if (error.ee_origin != SO_EE_ORIGIN_ICMP) {
            continue;
        }
        const auto kind =
            MatchDatagramErrorReport(error.ee_type, returned.data(), static_cast<size_t>(got), sequence);
        if (kind == IcmpAnswerKind::None) {
            continue;
        }
        // The offender follows the extended error when the cmsg carries it.
        sockaddr_in router{};
        if (c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
            std::memcpy(&router, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof router);
        }
        return {StatusOf(kind), router.sin_family == AF_INET ? Dotted(ntohl(router.sin_addr.s_addr)) : ""};
    }
    return {EchoStatus::NoAnswer, {}};
}

EchoOutcome ReadDatagram(int fd, uint16_t sequence, std::chrono::steady_clock::time_point deadline) {
    std::array<uint8_t, 1500> message{};
    short revents = 0;
    while (WaitFor(fd, POLLIN, deadline, revents)) {
        if ((revents & POLLERR) != 0) {
            EchoOutcome report = ReadErrorQueue(fd, sequence);
            if (report.status != EchoStatus::NoAnswer && report.status != EchoStatus::Failed) {
                return report;
            }
        }
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = ::recvfrom(fd, message.data(), message.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                break;
            }
            if (MatchDatagramEchoReply(message.data(), static_cast<size_t>(got), sequence) ==
                IcmpAnswerKind::EchoReply) {
                return {EchoStatus::Reply, Dotted(ntohl(from.sin_addr.s_addr))};
            }
        }
    }
    return {EchoStatus::NoAnswer, {}};
}

}  // namespace

const char* EchoSocketKindName(EchoSocketKind kind) {
    switch (kind) {
        case EchoSocketKind::Raw:
            return "raw";
        case EchoSocketKind::Datagram:
            return "datagram";
        case EchoSocketKind::None:
            break;
    }
    return "none";
}

bool CanOpenEchoSocket(EchoSocketKind kind, std::string& why) {
    why.clear();
    if (kind == EchoSocketKind::None) {
        why = "no socket asked for";
        return false;
    }
    const UniqueFd fd(OpenSocket(kind));
    if (fd.Get() < 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

EchoOutcome SendOneEcho(EchoSocketKind kind, const std::string& target, uint8_t ttl, int timeoutMs) {
    in_addr address{};
    if (kind == EchoSocketKind::None || ::inet_pton(AF_INET, target.c_str(), &address) != 1) {
        return {};
    }
    const UniqueFd fd(OpenSocket(kind));
    if (fd.Get() < 0) {
        return {};
    }
    const int ttlValue = ttl;
    if (::setsockopt(fd.Get(), IPPROTO_IP, IP_TTL, &ttlValue, sizeof ttlValue) != 0) {
        return {};
    }
    if (kind == EchoSocketKind::Raw) {
        // Only echo replies and the reports that can concern an echo reach the socket.
        icmp_filter filter{};
        filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED));
        ::setsockopt(fd.Get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    } else {
        const int on = 1;
        if (::setsockopt(fd.Get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
            return {};
        }
    }
    const auto [id, sequence] = NextEchoNumbers();
    // A datagram socket puts its own id (the socket's port) into the request and the checksum.
    const auto request = BuildEchoRequest(id, sequence);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (::sendto(fd.Get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(request.size())) {
        // A datagram socket may report an immediate error (a local unreachable) on the error queue.
        if (kind == EchoSocketKind::Datagram) {
            EchoOutcome report = ReadErrorQueue(fd.Get(), sequence);
            if (report.status != EchoStatus::NoAnswer && report.status != EchoStatus::Failed) {
                return report;
            }
        }
        return {};
    }
    return kind == EchoSocketKind::Raw ? ReadRaw(fd.Get(), ntohl(address.s_addr), id, sequence, deadline)
                                       : ReadDatagram(fd.Get(), sequence, deadline);
}

}  // namespace ravel::os
