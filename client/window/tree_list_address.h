// The address cell's text rules: splitting a dotted text into the editor's four fields and joining them back.
// Qt-free so that the fuzz target links it alone.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ravel::window {

// One field of the address editor: -1 when empty, else 0..255.
using AddressFields = std::array<int, 4>;

// Splits text at '.' into the editor's fields. Accepts one to four parts, each empty or one to three digits
// worth 0..255; missing and empty parts are -1 (empty). Anything else (letters, blanks, a part above 255,
// more than four parts, more than 15 bytes) gives false and leaves fields all -1. Pure; any thread.
bool SplitAddressFields(std::string_view text, AddressFields& fields);

// The address a completed edit gives: empty fields count as 0, "%d.%d.%d.%d". Returns "" when every field
// is empty (nothing was entered, so nothing is an edit). Pure; any thread.
std::string JoinAddressFields(const AddressFields& fields);

}  // namespace ravel::window
