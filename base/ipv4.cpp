// The dotted IPv4 address check.
#include "base/ipv4.h"

#include <cstddef>

namespace ravel {

bool IsDottedIPv4(std::string_view text) {
    if (text.empty() || text.size() > 15) {
        return false;
    }
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t digits = 0;
        int value = 0;
        // Reading stops after a fourth digit, which then fails the check below, so value never
        // exceeds 9999. Leading zeros such as "01" pass.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        if (i == text.size()) {
            break;
        }
        // A fifth part is refused. A trailing dot fails on the next turn, which finds no digits.
        if (text[i] != '.' || parts == 4) {
            return false;
        }
        ++i;
    }
    return parts == 4;
}

}  // namespace ravel
