// The session number and the session-change param.
#include "client/window/session_param.h"

namespace ravel::window {

uint32_t SessionNumber(std::string_view id) {
    // At most ten digits, so the 64-bit sum cannot overflow: the largest, 9999999999, still fits.
    if (id.empty() || id.size() > 10) {
        return 0;
    }
    uint64_t value = 0;
    for (const char c : id) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // For example, "4294967296" passes the length check but gives 0.
    return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

int64_t SessionChangeParam(std::string_view id, bool remote) {
    // For example, id "7" when local gives 7 | 2^32 = 4294967303; when remote it gives 7.
    return static_cast<int64_t>(SessionNumber(id)) | (remote ? 0 : kSessionConsoleFlag);
}

}  // namespace ravel::window
