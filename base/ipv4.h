// The one check of a dotted IPv4 address text, used wherever an address comes from outside.
#pragma once

#include <string_view>

namespace ravel {

// True for a dotted IPv4 address "a.b.c.d" with each part 0 to 255 written with one to three digits, and no
// other characters (no blanks, no trailing text, at most 15 bytes). Pure; any thread.
bool IsDottedIPv4(std::string_view text);

}  // namespace ravel
