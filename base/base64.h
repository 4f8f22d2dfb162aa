// Base64 (RFC 4648 standard alphabet, "=" padding) for the web API and the change-password request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel {

// The Base64 text of bytes: 4 characters per started group of 3 bytes, the last group padded with one
// "=" (two bytes left) or two (one byte left).
std::string Base64Encode(std::string_view bytes);

// Decodes Base64 text. Characters outside the alphabet (line breaks, spaces, anything else) are skipped;
// decoding stops at the end of text, at a zero byte or at the first "=". Returns the bytes, or none when
// the text ends in a group that holds a single character (six bits cannot make a byte), whether "=" or
// the end of the text follows it.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace ravel
