// CPing: the router TTL test at construction and single TTL-limited echoes afterwards.
#include "engine/probe/ping.h"

#include <vector>

#include "engine/probe/name_resolution.h"
#include "platform/linux/icmp_echo.h"
#include "platform/log.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// Timeout in milliseconds for each echo that SendOneEcho waits on, used both by the router test
// and by every Ping.
constexpr int kEchoTimeoutMs = 1000;

// Auto and None both map to the platform's None, so only a kind already settled by ChooseSocket
// makes an echo possible.
os::EchoSocketKind OsKind(PingSocket socket) {
    switch (socket) {
        case PingSocket::Raw:
            return os::EchoSocketKind::Raw;
        case PingSocket::Datagram:
            return os::EchoSocketKind::Datagram;
        case PingSocket::Auto:
        case PingSocket::None:
            break;
    }
    return os::EchoSocketKind::None;
}

// The socket kind to use for wanted, or None with the log line that says what is missing.
PingSocket ChooseSocket(PingSocket wanted) {
    // Both reasons start as "not tried" so the log line shows which kinds were skipped: with
    // wanted Datagram, the raw reason stays "not tried".
    std::string rawWhy = "not tried";
    std::string datagramWhy = "not tried";
    // Under Auto, raw is checked before datagram and wins when both could open; a forced kind
    // never checks the other.
    if (wanted == PingSocket::Auto || wanted == PingSocket::Raw) {
        if (os::CanOpenEchoSocket(os::EchoSocketKind::Raw, rawWhy)) {
            return PingSocket::Raw;
        }
    }
    if (wanted == PingSocket::Auto || wanted == PingSocket::Datagram) {
        if (os::CanOpenEchoSocket(os::EchoSocketKind::Datagram, datagramWhy)) {
            return PingSocket::Datagram;
        }
    }
    RAVEL_LOG(Ravel, 2,
              "CPing::CPing no ICMP socket (raw needs CAP_NET_RAW: %s; datagram needs the group in "
              "net.ipv4.ping_group_range: %s), can not use ping!\n",
              rawWhy.c_str(), datagramWhy.c_str());
    return PingSocket::None;
}

}  // namespace

// m_usable stays 0 unless a socket kind was found and the router test passed; without a socket the
// test is not run.
CPing::CPing(PingSocket socket) {
    m_usable = 0;
    socket_ = ChooseSocket(socket);
    if (socket_ == PingSocket::None) {
        return;
    }
    RAVEL_LOG(Ravel, 3, "CPing::CPing ICMP socket: %s\n", SocketKindName());
    if (TestRouterTTL()) {
        RAVEL_LOG(Ravel, 2, "Router support TTL, can use ping!\n");
        m_usable = 1;
    } else {
        RAVEL_LOG(Ravel, 2, "Router does not support TTL, can not use ping!\n");
    }
}

const char* CPing::SocketKindName() const {
    return os::EchoSocketKindName(OsKind(socket_));
}

bool CPing::Ping(const std::string& host, uint8_t ttl, std::string* address) {
    if (address != nullptr) {
        address->clear();
    }
    // The usable gate: a non-usable object fails here without resolving the name or sending
    // anything.
    if (host.empty() || m_usable == 0) {
        return false;
    }
    return _Ping(host, ttl, address);
}

bool CPing::_Ping(const std::string& host, uint8_t ttl, std::string* address) {
    if (address != nullptr) {
        address->clear();
    }
    // This tests the socket rather than m_usable, so TestRouterTTL can send echoes during
    // construction before the flag is set.
    if (host.empty() || socket_ == PingSocket::None) {
        return false;
    }
    const std::string target = ResolveToIP(host);
    if (target.empty()) {
        return false;
    }
    // address takes the sender whatever the status, so a time-exceeded report still names the
    // router even though the call returns false.
    const os::EchoOutcome outcome = os::SendOneEcho(OsKind(socket_), target, ttl, kEchoTimeoutMs);
    if (address != nullptr) {
        *address = outcome.from;
    }
    return outcome.status == os::EchoStatus::Reply;
}

bool CPing::TestRouterTTL() {
    // Reset before the socket check so that a rerun without a socket reports NotRun and not an
    // older result.
    router_ = RouterTest::NotRun;
    if (socket_ == PingSocket::None) {
        return false;
    }
    std::vector<std::string> hosts = ProbeHosts();
    int failures = 0;
    int resolved = 0;
    for (auto& host : hosts) {
        // Host names are replaced in place by their addresses; if the first two names fail,
        // resolved stays 0 and the test ends as NoDns without trying the rest.
        if (failures >= 2) {
            break;  // the names not reached are resolved again by the ping itself
        }
        host = ResolveToIP(host);
        if (host.empty()) {
            ++failures;
        } else {
            ++resolved;
        }
    }
    if (resolved == 0) {
        RAVEL_LOG(Ravel, 2, "Local DNS failed, can not do router TTL test, assume it not working!");
        router_ = RouterTest::NoDns;
        return false;
    }
    // Names that failed to resolve are now empty and are skipped; the first TTL-1 echo that gets a
    // reply ends the test.
    for (const auto& host : hosts) {
        if (!host.empty() && _Ping(host, 1, nullptr)) {
            router_ = RouterTest::IgnoresTTL;
            return false;  // a TTL-1 echo reached a distant host: the router ignores the TTL
        }
    }
    // Reached when no TTL-1 echo was answered with a reply, including when every echo timed out.
    router_ = RouterTest::Honoured;
    return true;
}

}  // namespace ravel
