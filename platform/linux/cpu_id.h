// The processor identification instruction (CPUID): the feature flags and the vendor text.
#pragma once

#include <array>
#include <cstdint>

namespace ravel::os {

struct CpuIdentity {
    uint32_t featureFlagsEdx = 0;   // leaf 1, register EDX
    std::array<char, 12> vendor{};  // leaf 0, registers EBX, EDX, ECX ("GenuineIntel")
};

// Reads both leaves. False when the instruction is not available (or not an x86 processor). Any thread.
bool ReadCpuIdentity(CpuIdentity& out);

}  // namespace ravel::os
