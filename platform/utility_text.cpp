// CUtility's small text helpers: trimming, replacing, lower-casing, address check, random draw, time text.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "platform/utility.h"

namespace ravel {

void CUtility::TrimText(std::string_view text, std::string& out) {
    auto isTrimmed = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    while (!text.empty() && isTrimmed(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isTrimmed(text.back())) {
        text.remove_suffix(1);
    }
    out.assign(text);
}

void CUtility::ReplaceChar(std::string_view text, char from, char to, std::string& out) {
    out.assign(text);
    std::replace(out.begin(), out.end(), from, to);
}

void CUtility::ToLowerInPlace(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

bool CUtility::IsValidIPv4(std::string_view text) {
    return IsDottedIPv4(text) && text != "255.255.255.255";
}

int CUtility::RandomBelow(int n) {
    if (n <= 1) {
        return 0;
    }
    // Seeded once per thread: reseeding from the clock at every draw gives the same value all second long.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, n - 1)(generator);
}

size_t CUtility::FormatTimeMs(char* buffer, size_t size, std::string_view format, const std::tm& time,
                              int milliseconds) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    std::string pattern(format);
    if (const size_t at = pattern.find("%s"); at != std::string::npos) {
        char ms[8];
        std::snprintf(ms, sizeof ms, "%03d", std::clamp(milliseconds, 0, 999));
        pattern.replace(at, 2, ms);
    }
    // The format is the caller's by design; strftime reads nothing but time, whatever it holds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t length = std::strftime(buffer, size, pattern.c_str(), &time);
#pragma GCC diagnostic pop
    if (length == 0) {
        buffer[0] = '\0';
    }
    return length;
}

}  // namespace ravel
