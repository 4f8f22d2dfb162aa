// Conversion of texts between UTF-8 (the system's own encoding) and a named wire encoding, through iconv.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravel {

// Converts text from the encoding named from to the one named to (iconv names: "UTF-8", "GBK" ...).
// None when either name is unknown, when text holds a byte sequence that is invalid in from or ends
// inside a character, or when a character has no counterpart in to. Any thread.
std::optional<std::string> ConvertEncoding(std::string_view text, const std::string& from,
                                           const std::string& to);

// As ConvertEncoding, but never fails on the text: each invalid or unconvertible character (in a UTF-8
// source: the whole character; in others: one byte) becomes '?', and a character cut off at the end
// becomes one '?' (the byte '?', so meant for ASCII-compatible targets such as UTF-8 and GBK). None only
// when an encoding name is unknown. For texts shown to people.
std::optional<std::string> ConvertEncodingLossy(std::string_view text, const std::string& from,
                                                const std::string& to);

// UTF-8 text to the wire encoding wireEncoding (strict: none when a character cannot be converted).
std::optional<std::string> Utf8ToWire(std::string_view utf8, const std::string& wireEncoding);
// Text in the wire encoding wireEncoding to UTF-8 (strict).
std::optional<std::string> WireToUtf8(std::string_view wire, const std::string& wireEncoding);

// A text that came from the service, as UTF-8 for a fixed field of maxBytes bytes: converted leniently
// (unconvertible characters become '?'; an unknown encoding name gives the empty text) and cut to at
// most maxBytes bytes without splitting a character.
std::string WireToUtf8Cut(std::string_view wire, size_t maxBytes, const std::string& wireEncoding);

}  // namespace ravel
