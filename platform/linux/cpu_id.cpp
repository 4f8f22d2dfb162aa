// CPUID through the compiler's <cpuid.h>.
#include "platform/linux/cpu_id.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ravel::os {

bool ReadCpuIdentity(CpuIdentity& out) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // __get_cpuid_max(0) gives the highest standard leaf, so a value below 1 means leaf 1 cannot
    // be read; __get_cpuid returns 0 when the leaf is beyond that maximum.
    if (__get_cpuid_max(0, nullptr) < 1 || __get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // The vendor text fills all 12 bytes in the order EBX, EDX, ECX, with no terminating NUL.
    std::memcpy(out.vendor.data(), &ebx, 4);
    std::memcpy(out.vendor.data() + 4, &edx, 4);
    std::memcpy(out.vendor.data() + 8, &ecx, 4);
    // Only EDX of leaf 1 is kept; the other registers are overwritten and unused.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    out.featureFlagsEdx = edx;
    return true;
#else
    (void)out;
    return false;
#endif
}

}  // namespace ravel::os
