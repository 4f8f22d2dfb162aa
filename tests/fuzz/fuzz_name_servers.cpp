// Fuzz target: the NS login value split into name servers, on any bytes: no empty entry, none longer than
// its bound, none holding the separator, and nothing that was not in the value.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/account/confirmation.h"

namespace {

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const std::string& server : ravel::SplitNameServers(bytes)) {
        Check(!server.empty() && server.size() <= ravel::kMaxNameServerText);
        Check(server.find('|') == std::string::npos);
        Check(bytes.find(server) != std::string_view::npos);
        total += server.size();
    }
    Check(total <= bytes.size());
    return 0;
}
