// Fuzz target: the reader of /proc/locks that finds the flock holders of one file.
#include <cstdint>
#include <string_view>

#include "platform/linux/shared_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The file of the corpus samples (device 00:1a, inode 5678), and a bound that the input can reach.
    for (const size_t bound : {size_t{64}, size_t{2}}) {
        const auto holders = ravel::os::ParseFlockHolders(text, 0, 0x1a, 5678, bound);
        if (holders.size() > bound) {
            __builtin_trap();
        }
        for (const auto& holder : holders) {
            // A pid as the kernel prints it: an int, -1 or more.
            if (holder.pid < -2147483647LL || holder.pid > 2147483647LL) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
