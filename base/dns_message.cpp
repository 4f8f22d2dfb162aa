// The bounded DNS reply parser and the resolv.conf reader.
#include "base/dns_message.h"

#include <cstdio>

#include "base/ipv4.h"
#include "base/text_util.h"

namespace ravel {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameBytes = 255;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

// Big-endian, the byte order of DNS fields.
uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Moves pos past the name that starts there. False when the name is malformed or runs past the end.
bool SkipName(const uint8_t* data, size_t size, size_t& pos) {
    // Counts each label's length byte and text against the 255-byte limit of a name.
    size_t nameBytes = 0;
    while (pos < size) {
        const uint8_t len = data[pos];
        // The top two bits 11 mark a two-byte compression pointer.
        if ((len & 0xC0) == 0xC0) {
            // A compression pointer ends the name; its target is not needed to skip it.
            if (size - pos < 2) {
                return false;
            }
            pos += 2;
            return true;
        }
        if ((len & 0xC0) != 0) {
            return false;  // reserved or extended label types
        }
        if (len == 0) {
            ++pos;
            return true;
        }
        // A label such as "www" costs 4 bytes: its length byte and three characters.
        nameBytes += 1u + len;
        if (nameBytes > kMaxNameBytes || size - pos < 1u + len) {
            return false;
        }
        pos += 1u + len;
    }
    // The data ended before the terminating zero label.
    return false;
}

bool IsDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<DnsReply> ParseDnsReply(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kHeaderSize) {
        return std::nullopt;
    }
    const uint16_t flags = Read16(data + 2);
    // The top bit of the flags is QR; a query is rejected.
    if ((flags & 0x8000) == 0) {
        return std::nullopt;
    }
    DnsReply reply;
    reply.id = Read16(data);
    reply.truncated = (flags & 0x0200) != 0;
    reply.rcode = flags & 0x000F;
    const unsigned questions = Read16(data + 4);
    // Answer, authority and additional counts, walked in that order below.
    const unsigned counts[3] = {Read16(data + 6), Read16(data + 8), Read16(data + 10)};

    size_t pos = kHeaderSize;
    for (unsigned i = 0; i < questions; ++i) {
        // A question is a name followed by 4 bytes of type and class, with no data.
        if (!SkipName(data, size, pos) || size - pos < 4) {
            return std::nullopt;
        }
        pos += 4;  // type and class
    }
    for (unsigned s = 0; s < 3; ++s) {
        for (unsigned i = 0; i < counts[s]; ++i) {
            // Each record has 10 fixed bytes after its name: type, class, a 4-byte TTL (not read)
            // and the data length.
            if (!SkipName(data, size, pos) || size - pos < 10) {
                return std::nullopt;
            }
            const uint16_t type = Read16(data + pos);
            const uint16_t cls = Read16(data + pos + 2);
            const uint16_t rdlength = Read16(data + pos + 8);
            pos += 10;
            if (size - pos < rdlength) {
                return std::nullopt;
            }
            if (type == kTypeA && cls == kClassIn && rdlength == 4) {
                char text[16];
                std::snprintf(text, sizeof text, "%u.%u.%u.%u", data[pos], data[pos + 1], data[pos + 2],
                              data[pos + 3]);
                // s + 1 maps 0, 1 and 2 onto Answer, Authority and Additional.
                reply.aRecords.push_back({static_cast<DnsSection>(s + 1), text});
            }
            pos += rdlength;
            ++reply.recordCount;
        }
    }
    return reply;
}

bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& host, uint16_t& port) {
    // The last colon splits, so "a.b:53" gives host "a.b" and port 53.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        host.assign(text);
        port = defaultPort;
        return true;
    }
    const std::string_view digits = text.substr(colon + 1);
    // At most five digits reach AtoI; "0" and "70000" still fail the range check below.
    if (!IsDigits(digits) || digits.size() > 5) {
        return false;
    }
    const long long value = AtoI(digits);
    if (value < 1 || value > 65535) {
        return false;
    }
    host.assign(text.substr(0, colon));
    port = static_cast<uint16_t>(value);
    return true;
}

std::vector<std::string> ParseResolvConf(std::string_view text, size_t maxServers) {
    std::vector<std::string> servers;
    constexpr std::string_view kKeyword = "nameserver";
    size_t start = 0;
    // A maxServers of 0 returns an empty list without reading.
    while (start < text.size() && servers.size() < maxServers) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // Past the last line start exceeds the size and ends the loop.
        start = end + 1;
        // A comment character cuts the line wherever it stands, even in the middle of an address.
        if (const size_t comment = line.find_first_of("#;"); comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }
        line = TrimSpaces(line);
        if (line.size() <= kKeyword.size() || line.substr(0, kKeyword.size()) != kKeyword ||
            (line[kKeyword.size()] != ' ' && line[kKeyword.size()] != '\t')) {
            continue;
        }
        std::string_view value = TrimSpaces(line.substr(kKeyword.size()));
        // Only the first word after the keyword counts.
        if (const size_t blank = value.find_first_of(" \t"); blank != std::string_view::npos) {
            value = value.substr(0, blank);
        }
        std::string host;
        uint16_t port = 0;
        if (!SplitHostPort(value, 53, host, port) || !IsDottedIPv4(host)) {
            continue;
        }
        servers.emplace_back(value);
    }
    return servers;
}

}  // namespace ravel
