// Command lines as words: splitting a line as a POSIX shell does, without any expansion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

// Splits a command line into words as a POSIX shell does, without any expansion: blanks separate
// words; single quotes keep everything literally; inside double quotes a backslash escapes only
// $ ` " \ and a line feed; elsewhere a backslash keeps the next character. Empty optional when a quote is
// left open or the line has no word. Never reads beyond text.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view text);

// One word for a command line that SplitCommandLine gives back unchanged: in single quotes, a single quote
// written as '\''. Pure.
std::string QuoteCommandWord(std::string_view word);

}  // namespace ravel
