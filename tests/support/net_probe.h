// Network probes for tests: one UDP exchange, one DNS query to a chosen server, work inside a network
// namespace that a test made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ravel::test {

// Sends payload as one datagram to addr:port from a connected UDP socket and returns the first datagram
// that comes back within timeoutMs, or none. localAddress, when given, receives the socket's own address.
std::optional<std::string> UdpExchange(const std::string& addr, unsigned port, const std::string& payload,
                                       int timeoutMs, std::string* localAddress = nullptr);

// Asks server:port (dotted IPv4) for the A records of name, through the C library's resolver (no
// cache, no hosts file). Returns the addresses (empty for a name without addresses or NXDOMAIN), or
// none when the server did not answer within about timeoutMs (rounded up to whole seconds).
std::optional<std::vector<std::string>> DnsQueryA(const std::string& server, unsigned port,
                                                  const std::string& name, int timeoutMs = 2000);

// Runs fn on a helper thread that has entered the network namespace /run/netns/<ns>; sockets made by fn
// belong to that namespace. Returns false (fn not run) when the namespace cannot be entered.
bool RunInNetns(const std::string& ns, const std::function<void()>& fn);

// True when this process runs in a network namespace other than the machine's first one (as under
// scripts/in-netns.sh), where binding port 53 of a loopback address disturbs nothing.
bool InPrivateNetns();

// True when the environment says that this is CI (CI=true), where a missing facility fails a test.
bool InCi();

}  // namespace ravel::test
