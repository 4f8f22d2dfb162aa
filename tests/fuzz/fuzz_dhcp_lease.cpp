// Fuzz target: the lease file readers (key=value and dhclient blocks) and the route owner records.
#include <cstdint>
#include <string_view>

#include "engine/net/route_owners.h"
#include "platform/linux/dhcp_leases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string a = ravel::os::ParseKeyValueLease(text);
    const std::string b = ravel::os::ParseDhclientLeases(text, "eth0");
    // Whatever is found is a dotted address, never longer than one.
    if (a.size() > 15 || b.size() > 15) {
        __builtin_trap();
    }
    for (const auto& [dst, index] : ravel::ParseOwnerRecord(text)) {
        if (dst.size() > 15 || index <= 0) {
            __builtin_trap();
        }
    }
    return 0;
}
