// Fuzz target: the DNS reply parser that reads what a name server sends.
#include <cstdint>
#include <cstring>

#include "base/dns_message.h"
#include "platform/utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto reply = ravel::ParseDnsReply(data, size);
    if (!reply) {
        return 0;
    }
    // Every record takes at least 11 bytes after the 12-byte header; each A record is a dotted address.
    if (reply->recordCount > size / 11 || reply->aRecords.size() > reply->recordCount) {
        __builtin_trap();
    }
    for (const auto& record : reply->aRecords) {
        if (!ravel::IsDottedIPv4(record.address)) {
            __builtin_trap();
        }
    }
    return 0;
}
