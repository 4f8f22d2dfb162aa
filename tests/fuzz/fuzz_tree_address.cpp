// Fuzz target: the address cell's split of any text into four fields, and the join of what it accepts.
#include <cstdint>
#include <string_view>

#include "base/ipv4.h"
#include "client/window/tree_list_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ravel::window::AddressFields fields;
    const bool ok = ravel::window::SplitAddressFields(text, fields);
    for (const int f : fields) {
        if (f < -1 || f > 255 || (!ok && f != -1)) {
            __builtin_trap();
        }
    }
    const std::string joined = ravel::window::JoinAddressFields(fields);
    if (!joined.empty() && !ravel::IsDottedIPv4(joined)) {
        __builtin_trap();
    }
    // A full address splits into four fields, and its join splits back into the same ones.
    ravel::window::AddressFields again;
    if (ravel::IsDottedIPv4(text) &&
        (!ok || fields[3] < 0 || !ravel::window::SplitAddressFields(joined, again) || again != fields)) {
        __builtin_trap();
    }
    return 0;
}
