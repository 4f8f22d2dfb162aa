/*
 * Reads standard-stream bytes one at a time up to a line feed, drops one trailing CR, and refuses
 * lines longer than maxBytes.
 */
#include "base/password_line.h"

namespace ravel {

bool ReadPasswordLine(std::istream& in, std::string& password, size_t maxBytes) {
    password.clear();
    bool any = false;
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        any = true;
        if (c == '\n') {
            break;
        }
        // The check runs before appending, so maxBytes + 1 bytes fit. With maxBytes 4, "abcd\r"
        // passes once the CR is dropped.
        if (password.size() > maxBytes) {  // one byte of room for the CR dropped below
            password.clear();
            return false;
        }
        password.push_back(static_cast<char>(c));
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    // A lone "\n" yields true with an empty password.
    if (!any || password.size() > maxBytes) {
        password.clear();
        return false;
    }
    return true;
}

}  // namespace ravel
