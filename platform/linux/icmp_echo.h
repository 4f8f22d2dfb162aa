// Sends one ICMP echo request with a chosen TTL and reads its answer: over a raw ICMP socket where the
// process may open one (CAP_NET_RAW), else over an ICMP datagram socket (net.ipv4.ping_group_range).
#pragma once

#include <cstdint>
#include <string>

namespace ravel::os {

enum class EchoSocketKind { None, Raw, Datagram };

// "raw", "datagram" or "none".
const char* EchoSocketKindName(EchoSocketKind kind);

// Opens and closes a socket of kind in the calling thread's network namespace to see whether this process
// may use it. True when it could; otherwise false, and why receives the system's reason. Any thread.
bool CanOpenEchoSocket(EchoSocketKind kind, std::string& why);

enum class EchoStatus {
    Reply,         // an echo reply from the target
    TimeExceeded,  // a router reported that the TTL ran out (from: that router)
    Unreachable,   // a destination-unreachable report (from: who sent it)
    NoAnswer,      // nothing that belongs to this echo within the time-out
    Failed,        // the socket could not be opened or the request not sent
};

struct EchoOutcome {
    EchoStatus status = EchoStatus::Failed;
    std::string from;  // dotted address of who answered; empty for NoAnswer and Failed
};

// Sends one echo request without payload to target (a dotted IPv4 address) over a fresh socket of kind
// (Raw or Datagram) with IP_TTL ttl, and waits at most timeoutMs for its answer. Raw: only a reply or
// report that matches this echo's id, sequence and target counts, so other pings on the machine are
// ignored. Datagram: the kernel matches the socket; time-exceeded and unreachable reports are read from
// the error queue (IP_RECVERR). Any thread; blocks at most timeoutMs (plus the send).
EchoOutcome SendOneEcho(EchoSocketKind kind, const std::string& target, uint8_t ttl, int timeoutMs);

}  // namespace ravel::os
