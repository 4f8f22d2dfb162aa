// Small text helpers shared by every layer: case-insensitive names, UTF-8-safe cutting, C-style numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel {

// Case-insensitive (ASCII) equality, as registry and profile-string names compare.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Leading and trailing spaces, tabs, CR and LF removed.
std::string_view TrimSpaces(std::string_view text);

// The longest prefix of text of at most maxBytes bytes that does not end inside a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

// Copies text into a fixed field of fieldSize bytes (NUL-terminated, cut on a character boundary, the
// rest of the field zeroed). Nothing is written beyond the field. Returns the bytes copied.
size_t CopyToField(char* field, size_t fieldSize, std::string_view text);

// The text of a NUL-terminated field that may lack its terminator: never reads past fieldSize bytes.
std::string_view FieldText(const char* field, size_t fieldSize);

// atoi's reading: optional spaces, a sign, then digits up to the first other character; 0 when none.
// Saturates instead of overflowing.
long long AtoI(std::string_view text);

}  // namespace ravel
