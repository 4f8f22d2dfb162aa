// The address cell's text rules.
#include "client/window/tree_list_address.h"

#include <algorithm>

namespace ravel::window {

bool SplitAddressFields(std::string_view text, AddressFields& fields) {
    fields = {-1, -1, -1, -1};
    // Text over 15 characters cannot be four fields of up to three digits, so it fails at once;
    // fields is reset to all -1 even on failure.
    if (text.empty() || text.size() > 15) {
        return false;
    }
    AddressFields parsed = {-1, -1, -1, -1};
    size_t part = 0;
    int digits = 0;
    for (const char c : text) {
        if (c == '.') {
            if (++part >= parsed.size()) {
                return false;
            }
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9' || ++digits > 3) {
            return false;
        }
        // A field stays -1 until it gets a digit, so empty fields pass: "10..5" gives 10, -1, 5,
        // -1. "256" fails at its third digit.
        const int value = (parsed[part] < 0 ? 0 : parsed[part]) * 10 + (c - '0');
        if (value > 255) {
            return false;
        }
        parsed[part] = value;
    }
    fields = parsed;
    return true;
}

std::string JoinAddressFields(const AddressFields& fields) {
    bool any = false;
    for (const int f : fields) {
        any = any || f >= 0;
    }
    if (!any) {
        return {};
    }
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text += '.';
        }
        text += std::to_string(std::clamp(fields[i], 0, 255));
    }
    return text;
}

}  // namespace ravel::window
