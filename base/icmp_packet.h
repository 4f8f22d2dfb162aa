// ICMP echo messages as bytes: the echo request we send, and the readers that decide whether an answer that
// arrived belongs to it (an echo reply, or an error report quoting it). OS-free; bounded by the input size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ravel {

// What an answer says about our echo request.
enum class IcmpAnswerKind {
    None,          // not an answer to our echo (someone else's, malformed, or another message)
    EchoReply,     // the target answered
    TimeExceeded,  // a router on the way dropped it: the TTL ran out there
    Unreachable,   // a router or the target reported it undeliverable
};

// IPv4 addresses here are 32-bit values in host order: a.b.c.d is (a << 24) | (b << 16) | (c << 8) | d.

// The Internet checksum (one's complement sum of 16-bit big-endian words) of size bytes.
uint16_t IcmpChecksum(const uint8_t* data, size_t size);

// The 8-byte echo request (type 8, code 0, no payload) with id, sequence and checksum filled in.
std::array<uint8_t, 8> BuildEchoRequest(uint16_t id, uint16_t sequence);

// Reads one packet as a raw ICMP socket delivers it: an IPv4 header, then the ICMP message. Counts only
// - an echo reply from target carrying id and sequence, or
// - a time-exceeded or unreachable report whose quoted packet is our echo request: IPv4, protocol ICMP,
//   destination target, an echo request with id and sequence;
// anything else (another program's echo or report, a bad checksum, a short or malformed packet) is None.
// On a match from receives the sender of the answer (the target, or the reporting router). Pure.
IcmpAnswerKind MatchRawIcmpAnswer(const uint8_t* data, size_t size, uint32_t target, uint16_t id,
                                  uint16_t sequence, uint32_t& from);

// Reads one message as an ICMP datagram socket delivers it: the ICMP message without the IP header (the
// kernel has matched the id already and rewrites it). EchoReply for an echo reply with sequence, else None.
// Pure.
IcmpAnswerKind MatchDatagramEchoReply(const uint8_t* data, size_t size, uint16_t sequence);

// Reads an error-queue report of an ICMP datagram socket: the ICMP type and code the kernel recorded, and
// the bytes it returned with it (the start of our request as sent). TimeExceeded for type 11, Unreachable
// for type 3, None for anything else or when the returned request has another sequence. Pure.
IcmpAnswerKind MatchDatagramErrorReport(uint8_t icmpType, const uint8_t* returned, size_t size,
                                        uint16_t sequence);

}  // namespace ravel
