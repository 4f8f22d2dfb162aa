// Command lines as words: a POSIX shell's quoting and blanks, no expansion.
#include "base/command_line.h"

#include <cstddef>
#include <utility>

namespace ravel {

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Only space, tab and line feed separate words; a carriage return stays part of the word.
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '\'') {
            // Single quotes allow no escapes; an empty pair '' still marks a word, so it yields an
            // empty word.
            const size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            word.append(text.substr(i + 1, close - i - 1));
            inWord = true;
            i = close + 1;
        } else if (c == '"') {
            // inWord is set at the opening quote, so "" alone yields an empty word.
            inWord = true;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // A backslash that is the last character is kept as itself, and the quote then
                // stays open.
                if (d == '\\' && i + 1 < text.size()) {
                    const char e = text[i + 1];
                    // Any other escaped character keeps its backslash: "a\b" gives a\b.
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
            if (!closed) {
                return std::nullopt;
            }
        } else if (c == '\\') {
            // A backslash at the very end of the text has nothing to escape and is kept as itself.
            if (i + 1 < text.size()) {
                if (text[i + 1] != '\n') {  // backslash-newline joins lines
                    word += text[i + 1];
                    inWord = true;
                }
                i += 2;
            } else {
                word += c;
                inWord = true;
                ++i;
            }
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    // A line that holds only blanks gives no vector at all, so callers never get an empty one.
    if (words.empty()) {
        return std::nullopt;
    }
    return words;
}

std::string QuoteCommandWord(std::string_view word) {
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace ravel
