// Base64 encoder and the lenient decoder.
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace ravel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;

// Builds at compile time a 256-entry table from each byte value to its six-bit value, or to
// kNotInAlphabet for bytes outside the alphabet, so Base64Decode tests and converts a character
// with one lookup.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& value : table) {
        value = kNotInAlphabet;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        // The unsigned char cast makes the index the byte's value 0 to 255.
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Four characters per started group of three bytes: 5 bytes round up to 2 groups, so 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes packed big-endian into 24 bits, then cut into four six-bit indices from the
        // top; the uint8_t casts keep bytes above 0x7F from sign-extending.
        const uint32_t group = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                               (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                               uint32_t{static_cast<uint8_t>(bytes[i + 2])};
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const size_t left = bytes.size() - i;
    if (left > 0) {
        uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
        if (left == 2) {
            group |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
        }
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3F];
        // With one byte left only two indices carry bits: "M" (0x4D) gives group 0x4D0000, indices
        // 19 and 16, so "TQ==".
        out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    size_t inGroup = 0;  // characters of the current group seen so far (0 to 3)
    for (const char c : text) {
        // The number of "=" characters is never checked; the first one ends decoding.
        if (c == '\0' || c == '=') {
            break;
        }
        const uint8_t value = kDecode[static_cast<unsigned char>(c)];
        if (value == kNotInAlphabet) {
            continue;
        }
        // At most four six-bit values are packed before the reset below, so group never holds more
        // than 24 bits.
        group = (group << 6) | value;
        if (++inGroup == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            inGroup = 0;
        }
    }
    // Two leftover characters hold 12 bits, of which the top 8 make one byte: "TQ" gives group 19
    // * 64 + 16 = 1232, and 1232 >> 4 = 77 ('M'). Three leftover characters hold 18 bits, which
    // make two bytes.
    switch (inGroup) {
        case 1:
            return std::nullopt;  // a lone character carries no whole byte
        case 2:
            out += static_cast<char>(group >> 4);
            break;
        case 3:
            out += static_cast<char>(group >> 10);
            out += static_cast<char>((group >> 2) & 0xFF);
            break;
        default:
            break;
    }
    return out;
}

}  // namespace ravel
