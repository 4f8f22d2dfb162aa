// ICMP echo messages as bytes: building our request and matching the answers that arrive.
#include "base/icmp_packet.h"

namespace ravel {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kProtocolIcmp = 1;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kMinIpHeader = 20;

uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The length of the IPv4 header at data, or 0 when data does not start with a sane one within size.
size_t IpHeaderLength(const uint8_t* data, size_t size) {
    // The size check comes first, so reading the version nibble of data[0] stays within the data.
    if (size < kMinIpHeader || (data[0] >> 4) != 4) {
        return 0;
    }
    // The header length counts 32-bit words: a first byte of 0x45 gives 20 bytes; a length below
    // 20 or past size gives 0.
    const size_t length = static_cast<size_t>(data[0] & 0x0f) * 4;
    return length >= kMinIpHeader && length <= size ? length : 0;
}

bool IsOurEchoHeader(const uint8_t* icmp, uint16_t id, uint16_t sequence) {
    // The echo header holds the id at bytes 4 and 5 and the sequence at bytes 6 and 7.
    return Read16(icmp + 4) == id && Read16(icmp + 6) == sequence;
}

}  // namespace

uint16_t IcmpChecksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    size_t i = 0;
    // Adds big-endian 16-bit words; an odd last byte counts as the high byte of a word whose low
    // byte is zero.
    for (; i + 1 < size; i += 2) {
        sum += Read16(data + i);
    }
    if (i < size) {
        sum += static_cast<uint32_t>(data[i]) << 8;
    }
    // Folds carries back into the low 16 bits: 0x1FFFE becomes 0xFFFF.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    // A message that carries its correct checksum sums to 0xFFFF, so this returns 0, the test
    // MatchRawIcmpAnswer applies.
    return static_cast<uint16_t>(~sum & 0xffff);
}

std::array<uint8_t, 8> BuildEchoRequest(uint16_t id, uint16_t sequence) {
    // The checksum bytes are zero while the sum is taken, then filled in.
    std::array<uint8_t, 8> request{kEchoRequest,
                                   0,
                                   0,
                                   0,
                                   static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(id & 0xff),
                                   static_cast<uint8_t>(sequence >> 8),
                                   static_cast<uint8_t>(sequence & 0xff)};
    const uint16_t sum = IcmpChecksum(request.data(), request.size());
    request[2] = static_cast<uint8_t>(sum >> 8);
    request[3] = static_cast<uint8_t>(sum & 0xff);
    return request;
}

IcmpAnswerKind MatchRawIcmpAnswer(const uint8_t* data, size_t size, uint32_t target, uint16_t id,
                                  uint16_t sequence, uint32_t& from) {
    const size_t ipLength = IpHeaderLength(data, size);
    // Byte 9 of the IPv4 header is the protocol, within the 20 bytes already checked.
    if (ipLength == 0 || data[9] != kProtocolIcmp) {
        return IcmpAnswerKind::None;
    }
    // The IP total length bounds the message when it is shorter than what arrived.
    size_t end = Read16(data + 2);
    if (end < ipLength || end > size) {
        end = size;
    }
    const uint8_t* icmp = data + ipLength;
    const size_t icmpSize = end - ipLength;
    // Summing the whole ICMP message, checksum field included, must give 0.
    if (icmpSize < kIcmpHeader || IcmpChecksum(icmp, icmpSize) != 0) {
        return IcmpAnswerKind::None;
    }
    // Bytes 12 to 15 hold the sender's address.
    const uint32_t source = Read32(data + 12);
    const uint8_t type = icmp[0];
    if (type == kEchoReply) {
        // A reply from a host other than target, even with our id and sequence, does not count.
        if (icmp[1] != 0 || source != target || !IsOurEchoHeader(icmp, id, sequence)) {
            return IcmpAnswerKind::None;
        }
        from = source;
        return IcmpAnswerKind::EchoReply;
    }
    if (type != kTimeExceeded && type != kUnreachable) {
        return IcmpAnswerKind::None;
    }
    // The report quotes our packet: its IP header and at least the 8 bytes of our echo header.
    const uint8_t* quoted = icmp + kIcmpHeader;
    // icmpSize is at least 8 here, so this never wraps.
    const size_t quotedSize = icmpSize - kIcmpHeader;
    const size_t quotedIp = IpHeaderLength(quoted, quotedSize);
    // Bytes 16 to 19 of the quoted header hold its destination, which must be the target; the last
    // test keeps the eight bytes of the quoted echo header within the data.
    if (quotedIp == 0 || quoted[9] != kProtocolIcmp || Read32(quoted + 16) != target ||
        quotedSize - quotedIp < kIcmpHeader) {
        return IcmpAnswerKind::None;
    }
    const uint8_t* echo = quoted + quotedIp;
    if (echo[0] != kEchoRequest || echo[1] != 0 || !IsOurEchoHeader(echo, id, sequence)) {
        return IcmpAnswerKind::None;
    }
    // For a report, from is the reporting router, not the target.
    from = source;
    return type == kTimeExceeded ? IcmpAnswerKind::TimeExceeded : IcmpAnswerKind::Unreachable;
}

IcmpAnswerKind MatchDatagramEchoReply(const uint8_t* data, size_t size, uint16_t sequence) {
    // The id is not compared, since the kernel matches and rewrites it; only the sequence at bytes
    // 6 and 7 is.
    if (size < kIcmpHeader || data[0] != kEchoReply || data[1] != 0 || Read16(data + 6) != sequence) {
        return IcmpAnswerKind::None;
    }
    return IcmpAnswerKind::EchoReply;
}

IcmpAnswerKind MatchDatagramErrorReport(uint8_t icmpType, const uint8_t* returned, size_t size,
                                        uint16_t sequence) {
    if (icmpType != kTimeExceeded && icmpType != kUnreachable) {
        return IcmpAnswerKind::None;
    }
    // The kernel returns our request as sent; a report for an earlier echo of this socket does not count.
    if (size < kIcmpHeader || returned[0] != kEchoRequest || Read16(returned + 6) != sequence) {
        return IcmpAnswerKind::None;
    }
    return icmpType == kTimeExceeded ? IcmpAnswerKind::TimeExceeded : IcmpAnswerKind::Unreachable;
}

}  // namespace ravel
