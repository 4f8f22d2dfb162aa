// Fuzz target: the readers of ICMP answers (raw packets, datagram replies, error-queue reports).
#include <cstddef>
#include <cstdint>

#include "base/icmp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes choose the echo the answer is matched against.
    if (size < 8) {
        return 0;
    }
    const uint32_t target = (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
                            (static_cast<uint32_t>(data[2]) << 8) | data[3];
    const auto id = static_cast<uint16_t>((data[4] << 8) | data[5]);
    const auto sequence = static_cast<uint16_t>((data[6] << 8) | data[7]);
    data += 8;
    size -= 8;
    uint32_t from = 0;
    const auto kind = ravel::MatchRawIcmpAnswer(data, size, target, id, sequence, from);
    // An echo reply counts only from the target itself.
    if (kind == ravel::IcmpAnswerKind::EchoReply && from != target) {
        __builtin_trap();
    }
    if (kind == ravel::IcmpAnswerKind::None && from != 0) {
        __builtin_trap();
    }
    ravel::MatchDatagramEchoReply(data, size, sequence);
    if (size > 0) {
        ravel::MatchDatagramErrorReport(data[0], data + 1, size - 1, sequence);
    }
    return 0;
}
