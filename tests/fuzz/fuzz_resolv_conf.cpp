// Fuzz target: the resolv.conf reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/dns_message.h"
#include "platform/utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto servers = ravel::ParseResolvConf(text, 3);
    if (servers.size() > 3) {
        __builtin_trap();
    }
    // Each server is a dotted address with an optional port, as the query side reads it.
    for (const auto& server : servers) {
        std::string host;
        uint16_t port = 0;
        if (!ravel::SplitHostPort(server, 53, host, port) || !ravel::IsDottedIPv4(host) || port == 0) {
            __builtin_trap();
        }
    }
    return 0;
}
