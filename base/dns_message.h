// Reading DNS messages that come from the network: a bounded parser of a reply, and the name-server lines of
// a resolv.conf text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

enum class DnsSection : uint8_t { Answer = 1, Authority = 2, Additional = 3 };

// One A record of a reply (class IN, four bytes of data), with the section it stood in.
struct DnsARecord {
    DnsSection section = DnsSection::Answer;
    std::string address;  // dotted text
};

struct DnsReply {
    uint16_t id = 0;
    unsigned rcode = 0;                // 0 NOERROR, 2 SERVFAIL, 3 NXDOMAIN ...
    bool truncated = false;            // the TC bit
    size_t recordCount = 0;            // records of all three sections, A or not
    std::vector<DnsARecord> aRecords;  // in message order: answer, authority, additional
};

// Reads a DNS reply (QR bit set). Returns none when the message is not a reply or is malformed: cut short,
// a name longer than 255 bytes or with a reserved label type, a record whose data runs past the end.
// Compression pointers are skipped, never followed, so no input can loop. Never reads outside
// [data, data + size). Pure; any thread.
std::optional<DnsReply> ParseDnsReply(const uint8_t* data, size_t size);

// The name servers of a resolv.conf text, in file order: the address of each "nameserver" line that is a
// dotted IPv4 address, optionally followed by ":port" (a form the C library does not read; tests use it for
// servers on a high port). IPv6 addresses and malformed lines are skipped; '#' and ';' start comments. At
// most maxServers entries. Pure; any thread.
std::vector<std::string> ParseResolvConf(std::string_view text, size_t maxServers);

// Splits "a.b.c.d" or "a.b.c.d:port" (any host text, in fact) into host and port; port is defaultPort
// without a suffix. False when the suffix is not a port number 1 to 65535.
bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& host, uint16_t& port);

}  // namespace ravel
