// One DNS query of type A to one chosen name server (c-ares), and the machine's configured name servers.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/dns_message.h"

namespace ravel::os {

// How long one query may take: a first try of kDnsTryTimeoutMs, a second of twice that.
inline constexpr int kDnsTryTimeoutMs = 1000;
inline constexpr int kDnsTries = 2;
// The hard limit on one query, whatever the server does (reached only if the library's own clock fails).
inline constexpr int kDnsQueryLimitMs = 4000;

// Sets up the DNS library's process-wide state once (later calls give the first answer). Call it on the main
// thread before any other thread starts; the queries below also call it. False when it failed.
bool InitDnsLibrary();

// The resolv.conf in force: $RAVEL_RESOLV_CONF when set (tests), else /etc/resolv.conf.
std::string ResolvConfPath();

// Reads the configured name servers (see ParseResolvConf; at most 3, as the C library takes). False, with
// error set to an errno value, when the file cannot be read; true with an empty list when it names none.
bool ReadNameServers(std::vector<std::string>& servers, int& error);

struct DnsQueryResult {
    std::optional<DnsReply> reply;  // the reply, whatever its rcode; none when no usable reply came
    std::string error;              // when the query failed: the library's text ("Timeout while contacting
                                    // DNS servers", "Domain name not found" ...); empty on NOERROR
};

// Sends one A query (class IN, recursion desired) for name to serverIp:port and waits for the reply: UDP,
// TCP when the reply is truncated; no hosts file, no search list, no cache. Returns within about
// kDnsTryTimeoutMs * 3 when the server stays silent, at once when stop is requested. result.reply is set
// whenever the server answered (rcode included); error is empty only for an answered NOERROR. Any thread;
// each call has its own channel.
DnsQueryResult QueryA(const std::string& serverIp, uint16_t port, const std::string& name,
                      const std::stop_token& stop = {});

// The IPv4 addresses the system resolver (getaddrinfo, AF_INET; honours /etc/hosts) gives for name, in its
// order, without duplicates. Empty on failure, with error set to getaddrinfo's code (0 otherwise). Any
// thread; bounded by the system resolver's own time-outs.
std::vector<std::string> SystemResolveIPv4(const std::string& name, int& error);

}  // namespace ravel::os
