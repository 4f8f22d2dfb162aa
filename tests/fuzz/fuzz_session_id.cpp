// Fuzz target: the session number of any session id, and the session-change param built from it.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/window/session_param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view id(reinterpret_cast<const char*>(data), size);
    const uint32_t number = ravel::window::SessionNumber(id);
    // A number only comes from plain digits, and it reads back as the same value.
    if (number != 0 && (id.size() > 10 || id.find_first_not_of("0123456789") != std::string_view::npos ||
                        std::stoull(std::string(id)) != number)) {
        __builtin_trap();
    }
    for (const bool remote : {false, true}) {
        const int64_t param = ravel::window::SessionChangeParam(id, remote);
        if ((param & 0xFFFFFFFF) != number || ((param & ravel::window::kSessionConsoleFlag) != 0) == remote ||
            (param >> 33) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
