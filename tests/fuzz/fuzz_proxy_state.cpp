// Fuzz target: the proxy client's outside input. The input is read as its state file (what reads back must
// format and read back the same) and laid over the mapping table's records (cut or padded with zeros), whose
// mappings must survive the state file unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "modules/proxy/proxy_follower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravel::proxy;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto state = ParseState(text)) {
        const auto again = ParseState(FormatState(*state));
        if (!again || !(*again == *state)) {
            std::abort();
        }
    }

    NatTable table{};
    std::memcpy(table.data(), data, std::min(size, sizeof table));
    State state;
    state.mappings = MappingsOf(table);
    state.following = !state.mappings.empty();
    const auto back = ParseState(FormatState(state));
    if (!back || back->mappings != state.mappings) {
        std::abort();
    }
    return 0;
}
