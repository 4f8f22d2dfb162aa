// Fuzz target: the mapping list of NAT accounts without client and of cloud-client accounts. The table holds
// at most ten filled entries, each with a dotted address and terminated texts, and nothing after them; an
// entry of fewer than four fields leaves it all zero.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/nat/nat_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravel;
    const std::string_view list(reinterpret_cast<const char*>(data), size);
    NatMapTable table;
    std::memset(&table, 0xA5, sizeof table);
    size_t filled = 99;
    const NatMapParse result = ParseNatMapList(list, table, filled);
    if (filled > table.size() || (result == NatMapParse::ShortEntry && filled != 0)) {
        __builtin_trap();
    }
    for (size_t k = 0; k < table.size(); ++k) {
        const NatMapEntry& entry = table[k];
        if (k >= filled) {
            if (!IsNatMapEntryEmpty(entry)) {
                __builtin_trap();
            }
            continue;
        }
        if (!IsNatMapped(entry) || entry.address[sizeof entry.address - 1] != '\0' ||
            entry.name[sizeof entry.name - 1] != '\0') {
            __builtin_trap();
        }
    }
    if (FirstNatMapping(table) != (filled > 0 ? 0 : table.size())) {
        __builtin_trap();
    }
    return 0;
}
