// URL encoding, MD5 digests and the result-code test of the web API.
#include "protocol/api_codec.h"

#include <openssl/evp.h>

#include <array>

namespace ravel {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// For byte 0xE9, byte >> 4 is 14 and indexes 'E', and byte & 0x0F is 9, so "%E9" is appended.
void AppendPercent(std::string& out, unsigned char byte) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

}  // namespace

std::string UrlEncodePassword(std::string_view bytes) {
    static constexpr std::string_view kKept = "-_.!~*'()";
    std::string out;
    // The worst case is every byte turning into three characters.
    out.reserve(bytes.size() * 3 + 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // For example, "a b&" becomes "a+b%26".
        if (IsAsciiAlnum(byte) || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            AppendPercent(out, byte);
        }
    }
    return out;
}

std::string EncodeParamValue(std::string_view bytes) {
    static constexpr std::string_view kEncoded = "%&#+=?";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // A space is 0x20, so it becomes "%20" here, not the '+' of UrlEncodePassword. For
        // example, "a=1 b" becomes "a%3D1%20b".
        if (byte <= 0x20 || byte >= 0x7F || kEncoded.find(c) != std::string_view::npos) {
            AppendPercent(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string Md5Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // If the digest fails, the result is empty rather than a partial digest; on success MD5 gives
    // 16 bytes, which become 32 hex digits.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
        return {};
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kLowerHex[digest[i] >> 4];
        out += kLowerHex[digest[i] & 0x0F];
    }
    return out;
}

bool IsResultCode(std::string_view reply) {
    if (reply.size() < 2) {
        return false;
    }
    // "Result:" may sit anywhere, but the digits are read at fixed positions 7 and 8. "Result:00"
    // passes, but "xxResult:12" fails because position 7 holds 't'.
    if (reply.find("Result:") != std::string_view::npos && reply.size() >= 9) {
        return IsDigit(reply[7]) && IsDigit(reply[8]);
    }
    return IsDigit(reply[0]) && IsDigit(reply[1]);
}

}  // namespace ravel
