// One password line from a stream (standard input of a program that was told to read it there).
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace ravel {

// The longest password line taken; a longer line is refused (nothing of it is kept).
inline constexpr size_t kMaxPasswordLine = 4096;

// Reads one line from in into password, without its line feed and a CR before it. False (password
// empty) when in holds no line or the line is longer than maxBytes. Never reads past the end of that line.
bool ReadPasswordLine(std::istream& in, std::string& password, size_t maxBytes = kMaxPasswordLine);

}  // namespace ravel
