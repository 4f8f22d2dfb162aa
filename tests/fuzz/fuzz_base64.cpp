// Fuzz target: the Base64 decoder on any text, and encode-then-decode giving back the same bytes.
#include <cstdint>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto decoded = ravel::Base64Decode(bytes);
    if (decoded && decoded->size() > size / 4 * 3 + 2) {
        __builtin_trap();
    }
    const auto again = ravel::Base64Decode(ravel::Base64Encode(bytes));
    if (!again || *again != bytes) {
        __builtin_trap();
    }
    return 0;
}
