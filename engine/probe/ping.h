// CPing: single ICMP echoes with a chosen TTL, usable only once the local router has shown that it
// honours the TTL (a TTL-1 echo to a distant probe host must not come back as an echo reply).
#pragma once

#include <cstdint>
#include <string>

namespace ravel {

// Which ICMP socket a CPing sends over. Auto: raw where the process may open one, else the datagram socket,
// else none. The others force one kind (tests); None stands for the missing facility.
enum class PingSocket { Auto, Raw, Datagram, None };

// What the last router test found: not run (no socket), the TTL honoured, a TTL-1 echo answered by a
// distant host (the router ignores the TTL), or no probe name resolved.
enum class RouterTest { NotRun, Honoured, IgnoresTTL, NoDns };

class CPing {
  public:
    // Picks the socket (Auto), runs the router test over the probe hosts HostProbe1..4 and sets the usable
    // flag. Never fails: without a socket, or when the test fails, the object is simply not usable (logged).
    // Blocks for up to four name resolutions and four echoes of at most 1000 ms each. The object is used by
    // the thread that owns it.
    CPing() : CPing(PingSocket::Auto) {}
    explicit CPing(PingSocket socket);

    // One echo without payload to host (a dotted address, or a name the system resolver turns into its
    // first address) with the given TTL, waiting at most 1000 ms. True only for an echo reply. address, when
    // given, receives who answered: the target for a reply, the router at hop ttl for a time-exceeded
    // report, the reporting host for an unreachable report; empty when nothing answered. Fails at once when
    // host is empty or the object is not usable.
    bool Ping(const std::string& host, uint8_t ttl, std::string* address = nullptr);

    // The router test: TTL-1 echoes to the probe hosts (resolved in order; resolving stops after the second
    // failure). True when none came back as an echo reply; false when one did, or no name resolved, or there
    // is no socket. Does not depend on the usable flag and does not change it.
    bool TestRouterTTL();

    // True when the router test passed at construction.
    bool IsUsable() const { return m_usable != 0; }
    // The socket kind in use: Raw, Datagram or None.
    PingSocket SocketKind() const { return socket_; }
    // "raw", "datagram" or "none".
    const char* SocketKindName() const;
    // What the last router test (the one at construction, unless TestRouterTTL ran again) found.
    RouterTest RouterTestResult() const { return router_; }

  private:
    // Ping without the usable gate.
    bool _Ping(const std::string& host, uint8_t ttl, std::string* address);

    int32_t m_usable = 0;
    PingSocket socket_ = PingSocket::None;
    RouterTest router_ = RouterTest::NotRun;
};

}  // namespace ravel
