// Small text helpers shared by every layer.
#include "base/text_util.h"

#include <climits>
#include <cstring>

namespace ravel {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters fold. Bytes 0x80 and above must match exactly.
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view TrimSpaces(std::string_view text) {
    // Vertical tab and form feed are not trimmed here, unlike the spaces AtoI skips.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that straddles the limit.
    size_t back = end;
    // text[maxBytes] is the first byte that would be dropped. The loop walks back at most three
    // continuation bytes. For example, "aé" is 61 C3 A9; with maxBytes 2, back stops at 1 on C3
    // and the cut gives "a".
    while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80 && end - back < 3) {
        --back;
    }
    // If the walk still ends on a continuation byte (four in a row, or at index 0), end stays at
    // maxBytes.
    if ((static_cast<unsigned char>(text[back]) & 0xC0) != 0x80) {
        end = back;
    }
    return text.substr(0, end);
}

size_t CopyToField(char* field, size_t fieldSize, std::string_view text) {
    if (fieldSize == 0) {
        return 0;
    }
    // One byte is kept free for the NUL, which memset writes together with the zeroed tail.
    const std::string_view cut = CutUtf8(text, fieldSize - 1);
    if (!cut.empty()) {  // an empty view may carry no pointer at all
        std::memcpy(field, cut.data(), cut.size());
    }
    std::memset(field + cut.size(), 0, fieldSize - cut.size());
    return cut.size();
}

std::string_view FieldText(const char* field, size_t fieldSize) {
    const void* nul = std::memchr(field, '\0', fieldSize);
    // Without a NUL the whole field is the text.
    return {field, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : fieldSize};
}

long long AtoI(std::string_view text) {
    size_t i = 0;
    // Space and '\t' through '\r' are skipped, matching isspace in the C locale.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // For example, at value 922337203685477580, digit 7 still fits LLONG_MAX, while digit 8
        // saturates. "-9223372036854775808" also ends at LLONG_MIN.
        if (value > (LLONG_MAX - digit) / 10) {
            return negative ? LLONG_MIN : LLONG_MAX;
        }
        value = value * 10 + digit;
    }
    // Text with no digits, such as "abc" or "-", gives 0.
    return negative ? -value : value;
}

}  // namespace ravel
