// The ICMP echo bytes: our request, and which answers count as answers to it (raw and datagram sockets).
#include "base/icmp_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ravel {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTarget = 0xC6336414;  // 198.51.100.20
constexpr uint32_t kRouter = 0xC0A84D01;  // 192.168.77.1
constexpr uint32_t kClient = 0xC0A84D02;  // 192.168.77.2
constexpr uint16_t kId = 0x1234;
constexpr uint16_t kSeq = 0x0042;

// Writes big-endian, the byte order of the header fields the matcher reads.
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v & 0xff);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v >> 16));
    Put16(b, at + 2, static_cast<uint16_t>(v & 0xffff));
}

Bytes IpHeader(uint32_t from, uint32_t to, size_t totalLength) {
    // Only byte 0, the total length, byte 8, the protocol (1, ICMP) and both addresses are set.
    // The header checksum stays zero.
    Bytes ip(20, 0);
    ip[0] = 0x45;
    Put16(ip, 2, static_cast<uint16_t>(totalLength));
    ip[8] = 64;
    ip[9] = 1;
    Put32(ip, 12, from);
    Put32(ip, 16, to);
    return ip;
}

// An ICMP message of type and code with the 4 bytes after the checksum and a body; checksum filled in.
Bytes Icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& body = {}) {
    // The checksum field is zero while the sum is taken over header and body, then written at
    // offset 2.
    Bytes m = {type, code, 0, 0, 0, 0, 0, 0};
    Put16(m, 4, id);
    Put16(m, 6, seq);
    m.insert(m.end(), body.begin(), body.end());
    Put16(m, 2, IcmpChecksum(m.data(), m.size()));
    return m;
}

Bytes Packet(uint32_t from, const Bytes& icmp) {
    // Every packet is addressed to kClient, with a total length of 20 plus the ICMP bytes.
    Bytes p = IpHeader(from, kClient, 20 + icmp.size());
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

// Our request as a router quotes it: its IP header (to dest) and the 8 bytes of the echo header.
Bytes Quoted(uint32_t dest, uint16_t id, uint16_t seq, uint8_t type = 8) {
    // The total length is 28: 20 header bytes plus the 8-byte echo header. A type other than 8
    // gives a zeroed echo header, which the "quoting an echo reply" case uses.
    Bytes q = IpHeader(kClient, dest, 28);
    const auto echo =
        type == 8 ? BuildEchoRequest(id, seq) : std::array<uint8_t, 8>{type, 0, 0, 0, 0, 0, 0, 0};
    q.insert(q.end(), echo.begin(), echo.end());
    return q;
}

TEST(IcmpPacket, EchoRequestCarriesIdSequenceAndAValidChecksum) {
    const auto request = BuildEchoRequest(kId, kSeq);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ((request[4] << 8) | request[5], kId);
    EXPECT_EQ((request[6] << 8) | request[7], kSeq);
    // The checksum is already in place, so summing the whole request gives zero.
    EXPECT_EQ(IcmpChecksum(request.data(), request.size()), 0);
    // RFC 1071's example words sum to 0xddf2: the checksum is its complement; an odd length pads with zero.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(IcmpChecksum(words, sizeof words), static_cast<uint16_t>(~0xddf2 & 0xffff));
    const uint8_t odd[] = {0x01};
    EXPECT_EQ(IcmpChecksum(odd, 1), static_cast<uint16_t>(~0x0100 & 0xffff));
}

TEST(IcmpPacket, RawSocketCountsOnlyAnswersToThisEcho) {
    struct Case {
        const char* what;
        Bytes packet;
        IcmpAnswerKind kind;
        uint32_t from;
    };
    Bytes badChecksum = Packet(kTarget, Icmp(0, 0, kId, kSeq));
    // Byte 22 is the 20-byte IP header plus offset 2, the high byte of the ICMP checksum.
    badChecksum[22] ^= 0xff;
    Bytes longerThanTotal = Packet(kTarget, Icmp(0, 0, kId, kSeq));
    longerThanTotal.push_back(0xAA);  // bytes past the IP total length are not part of the message
    Bytes options = IpHeader(kTarget, kClient, 24 + 8);
    // The header grows to 24 bytes. The four bytes 1, 1, 1, 0 fill it, and the total length of 24
    // + 8 covers header and reply.
    options[0] = 0x46;
    options.insert(options.end(), {1, 1, 1, 0});
    const auto reply = Icmp(0, 0, kId, kSeq);
    options.insert(options.end(), reply.begin(), reply.end());
    Bytes shortQuote = Quoted(kTarget, kId, kSeq);
    // The quote is one byte short of its 8-byte echo header.
    shortQuote.pop_back();
    const std::vector<Case> cases = {
        {"echo reply", Packet(kTarget, Icmp(0, 0, kId, kSeq)), IcmpAnswerKind::EchoReply, kTarget},
        {"reply after IP options", options, IcmpAnswerKind::EchoReply, kTarget},
        {"reply with bytes past the total length", longerThanTotal, IcmpAnswerKind::EchoReply, kTarget},
        {"time exceeded", Packet(kRouter, Icmp(11, 0, 0, 0, Quoted(kTarget, kId, kSeq))),
         IcmpAnswerKind::TimeExceeded, kRouter},
        {"unreachable", Packet(kRouter, Icmp(3, 1, 0, 0, Quoted(kTarget, kId, kSeq))),
         IcmpAnswerKind::Unreachable, kRouter},
        // Another ping on the machine: same target, other id or sequence.
        {"reply, other id", Packet(kTarget, Icmp(0, 0, kId + 1, kSeq)), IcmpAnswerKind::None, 0},
        {"reply, other sequence", Packet(kTarget, Icmp(0, 0, kId, kSeq + 1)), IcmpAnswerKind::None, 0},
        {"reply from another host", Packet(kRouter, Icmp(0, 0, kId, kSeq)), IcmpAnswerKind::None, 0},
        {"reply with a code", Packet(kTarget, Icmp(0, 1, kId, kSeq)), IcmpAnswerKind::None, 0},
        {"bad checksum", badChecksum, IcmpAnswerKind::None, 0},
        {"report quoting another id", Packet(kRouter, Icmp(11, 0, 0, 0, Quoted(kTarget, kId + 1, kSeq))),
         IcmpAnswerKind::None, 0},
        {"report quoting another sequence",
         Packet(kRouter, Icmp(11, 0, 0, 0, Quoted(kTarget, kId, kSeq + 1))), IcmpAnswerKind::None, 0},
        {"report quoting another target", Packet(kRouter, Icmp(11, 0, 0, 0, Quoted(kRouter, kId, kSeq))),
         IcmpAnswerKind::None, 0},
        {"report quoting an echo reply", Packet(kRouter, Icmp(11, 0, 0, 0, Quoted(kTarget, kId, kSeq, 0))),
         IcmpAnswerKind::None, 0},
        {"report quoting too little", Packet(kRouter, Icmp(11, 0, 0, 0, shortQuote)), IcmpAnswerKind::None,
         0},
        {"echo request", Packet(kTarget, Icmp(8, 0, kId, kSeq)), IcmpAnswerKind::None, 0},
        {"redirect", Packet(kRouter, Icmp(5, 0, 0, 0, Quoted(kTarget, kId, kSeq))), IcmpAnswerKind::None, 0},
        {"empty", Bytes{}, IcmpAnswerKind::None, 0},
        {"IP header alone", IpHeader(kTarget, kClient, 20), IcmpAnswerKind::None, 0},
        {"not IPv4", Bytes(28, 0x60), IcmpAnswerKind::None, 0},
    };
    for (const auto& c : cases) {
        // Each None case expects from to stay zero, so the sender must be written only on a match.
        uint32_t from = 0;
        EXPECT_EQ(MatchRawIcmpAnswer(c.packet.data(), c.packet.size(), kTarget, kId, kSeq, from), c.kind)
            << c.what;
        EXPECT_EQ(from, c.from) << c.what;
    }
    // Every cut of a valid report is read within its bounds and counts for nothing.
    const Bytes report = Packet(kRouter, Icmp(11, 0, 0, 0, Quoted(kTarget, kId, kSeq)));
    // Cuts run from 0 bytes up to one byte short of the full report.
    for (size_t size = 0; size < report.size(); ++size) {
        Bytes cut(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(size));
        // Once the total-length field exists, it claims the full size. The header then promises
        // more than the buffer holds, and the result must still be None.
        if (size >= 4) {
            Put16(cut, 2, static_cast<uint16_t>(report.size()));
        }
        uint32_t from = 0;
        EXPECT_EQ(MatchRawIcmpAnswer(cut.data(), cut.size(), kTarget, kId, kSeq, from), IcmpAnswerKind::None)
            << size;
    }
}

TEST(IcmpPacket, DatagramSocketRepliesAndReportsMatchTheSequence) {
    // Only the sequence decides here. An id other than kId matches.
    const auto reply = Icmp(0, 0, 0x7777, kSeq);  // the kernel's id, not ours
    EXPECT_EQ(MatchDatagramEchoReply(reply.data(), reply.size(), kSeq), IcmpAnswerKind::EchoReply);
    EXPECT_EQ(MatchDatagramEchoReply(reply.data(), reply.size(), kSeq + 1), IcmpAnswerKind::None);
    // Seven bytes is one short of the echo header.
    EXPECT_EQ(MatchDatagramEchoReply(reply.data(), 7, kSeq), IcmpAnswerKind::None);
    const auto request = Icmp(8, 0, 0x7777, kSeq);
    // A type-8 request is not a reply, even with the right sequence.
    EXPECT_EQ(MatchDatagramEchoReply(request.data(), request.size(), kSeq), IcmpAnswerKind::None);

    // The report type comes as its own argument, and the bytes are the quoted request. Here 11
    // maps to TimeExceeded and 3 to Unreachable.
    EXPECT_EQ(MatchDatagramErrorReport(11, request.data(), request.size(), kSeq),
              IcmpAnswerKind::TimeExceeded);
    EXPECT_EQ(MatchDatagramErrorReport(3, request.data(), request.size(), kSeq), IcmpAnswerKind::Unreachable);
    EXPECT_EQ(MatchDatagramErrorReport(11, request.data(), request.size(), kSeq + 1), IcmpAnswerKind::None);
    EXPECT_EQ(MatchDatagramErrorReport(11, request.data(), 7, kSeq), IcmpAnswerKind::None);
    // Type 12 is not one of the two counted report types.
    EXPECT_EQ(MatchDatagramErrorReport(12, request.data(), request.size(), kSeq), IcmpAnswerKind::None);
    // A quoted echo reply instead of our request counts for nothing.
    EXPECT_EQ(MatchDatagramErrorReport(11, reply.data(), reply.size(), kSeq), IcmpAnswerKind::None);
}

}  // namespace
}  // namespace ravel
