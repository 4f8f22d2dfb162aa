// INI text kept line by line, so that writes change one line only.
#include "base/ini_document.h"

#include <cstring>

#include "base/text_util.h"

namespace ravel {
namespace {

// Sentinel that FindSection and FindKey return for "not found". It has the same value as
// std::string_view::npos, and callers compare against it.
constexpr size_t kNpos = static_cast<size_t>(-1);

// "[name]" (spaces allowed around the name and the brackets); empty optional for other lines.
std::optional<std::string_view> SectionName(std::string_view line) {
    // Trimming first lets "  [ Net ]  " name Net. Anything after the first ']' is ignored, so
    // "[Net] ; note" also names Net.
    line = TrimSpaces(line);
    // A lone "[" is refused, but "[]" passes and names the empty section.
    if (line.size() < 2 || line.front() != '[') {
        return std::nullopt;
    }
    const size_t close = line.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return TrimSpaces(line.substr(1, close - 1));
}

// Splits "key = value"; false for comments, blank lines and lines without '='.
bool SplitEntry(std::string_view line, std::string_view& key, std::string_view& value) {
    // A line starting with '[' is never an entry, even one like "[x=1". key and value point into
    // line, so they are only valid while that line lives.
    const std::string_view trimmed = TrimSpaces(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[') {
        return false;
    }
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
    const size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    key = TrimSpaces(trimmed.substr(0, eq));
    value = TrimSpaces(trimmed.substr(eq + 1));
    // "=1" is not an entry, so Get, Keys, Set and Erase all pass over lines with an empty key.
    return !key.empty();
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A name that reads back as itself: one line, no surrounding spaces, no ']' in a section name, and for
// keys not empty, no '=', not starting a comment or a section header.
bool IsWritableName(std::string_view name, bool isKey) {
    // Lookups trim names, so a name with edge spaces or tabs would never match itself. A ']' would
    // end the header early, since "[a]b]" reads back as "a". For keys, a '=' would split the line,
    // and a leading ';' or '[' would stop it being an entry.
    if (HasLineBreak(name) || TrimSpaces(name) != name || name.find('\0') != std::string_view::npos) {
        return false;
    }
    if (!isKey) {
        return name.find(']') == std::string_view::npos;
    }
    return !name.empty() && name.find('=') == std::string_view::npos && name.front() != ';' &&
           name.front() != '[';
}

}  // namespace

IniDocument IniDocument::Parse(std::string_view text) {
    IniDocument doc;
    // Text shorter than 3 bytes cannot carry the mark.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
        doc.bom_ = true;  // a UTF-8 byte-order mark is kept but never part of the first line
        text.remove_prefix(3);
    }
    size_t start = 0;
    // Empty text gives no lines. A final LF adds no empty line, because start then equals size.
    // Serialize ends every line with eol, so "a\nb" comes back as "a\nb\n", while "a\n\n"
    // round-trips unchanged.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // One CR LF line is enough to set crlf_, and Serialize then writes CR LF after every line,
        // so mixed endings come out uniform.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            doc.crlf_ = true;
        }
        doc.lines_.emplace_back(line);
        // On the last line end is size, so start becomes size + 1 and the loop stops.
        start = end + 1;
    }
    return doc;
}

size_t IniDocument::FindSection(std::string_view section) const {
    // The first matching header wins. Keys under a later header of the same name are never
    // reached, because SectionEnd stops at any header.
    for (size_t i = 0; i < lines_.size(); ++i) {
        const auto name = SectionName(lines_[i]);
        if (name && EqualsNoCase(*name, section)) {
            return i;
        }
    }
    return kNpos;
}

size_t IniDocument::SectionEnd(size_t header) const {
    size_t i = header + 1;
    // Any header ends the section, including a duplicate of its own name. For the last section the
    // result is lines_.size().
    while (i < lines_.size() && !SectionName(lines_[i])) {
        ++i;
    }
    return i;
}

size_t IniDocument::FindKey(size_t header, std::string_view key) const {
    const size_t end = SectionEnd(header);
    // Only entries between the header and the next header are searched, and the first
    // case-insensitive match is returned.
    for (size_t i = header + 1; i < end; ++i) {
        std::string_view k;
        std::string_view v;
        if (SplitEntry(lines_[i], k, v) && EqualsNoCase(k, key)) {
            return i;
        }
    }
    return kNpos;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
    const size_t header = FindSection(section);
    if (header == kNpos) {
        return std::nullopt;
    }
    const size_t at = FindKey(header, key);
    if (at == kNpos) {
        return std::nullopt;
    }
    std::string_view k;
    std::string_view v;
    // The result is not checked because FindKey only returns lines that split.
    SplitEntry(lines_[at], k, v);
    // Exactly one pair of quotes is removed: "" reads as empty and ""x"" as "x". A lone leading
    // quote stays. This mirrors the quoting in Set.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

std::vector<std::string> IniDocument::Keys(std::string_view section) const {
    std::vector<std::string> keys;
    const size_t header = FindSection(section);
    if (header == kNpos) {
        return keys;
    }
    const size_t end = SectionEnd(header);
    for (size_t i = header + 1; i < end; ++i) {
        std::string_view k;
        std::string_view v;
        if (!SplitEntry(lines_[i], k, v)) {
            continue;
        }
        // Duplicates are matched without case and the first spelling is kept, so "Port" then
        // "port" gives just "Port".
        bool seen = false;
        for (const auto& known : keys) {
            seen = seen || EqualsNoCase(known, k);
        }
        if (!seen) {
            keys.emplace_back(k);
        }
    }
    return keys;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    // The value may hold any byte except CR and LF. The section name is checked here as well,
    // because AddSection below refuses bad names silently.
    if (!IsWritableName(section, false) || !IsWritableName(key, true) || HasLineBreak(value)) {
        return false;
    }
    std::string entry(key);
    entry += '=';
    // Values that reading would change (surrounding spaces, enclosing quotes) are stored quoted.
    const bool quote =
        TrimSpaces(value) != value || (value.size() >= 2 && value.front() == '"' && value.back() == '"');
    // For example, " a" is stored as key=" a", and "x" in quotes is stored with a second pair of
    // quotes that Get strips again. An empty value is written as "key=".
    if (quote) {
        entry += '"';
    }
    entry += value;
    if (quote) {
        entry += '"';
    }
    const size_t header = FindSection(section);
    if (header == kNpos) {
        AddSection(section);
        lines_.push_back(std::move(entry));
        return true;
    }
    const size_t at = FindKey(header, key);
    if (at != kNpos) {
        // The whole line is replaced with the caller's spelling of the key, so spacing or spelling
        // on that line is lost.
        lines_[at] = std::move(entry);
        return true;
    }
    // After the section's last non-blank line, so blank separators stay between sections.
    size_t insert = SectionEnd(header);
    // For example, with [Net], a=1, a blank line and then [Other], SectionEnd gives 3, the loop
    // steps back to 2, and the entry lands right after a=1. The loop never goes above header + 1.
    while (insert > header + 1 && TrimSpaces(lines_[insert - 1]).empty()) {
        --insert;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert), std::move(entry));
    return true;
}

bool IniDocument::HasSection(std::string_view section) const {
    return FindSection(section) != kNpos;
}

void IniDocument::AddSection(std::string_view section) {
    if (HasSection(section) || !IsWritableName(section, false)) {
        return;
    }
    // The check is for an exactly empty line, so a last line holding only spaces still gets a
    // blank line after it.
    if (!lines_.empty() && !lines_.back().empty()) {
        lines_.emplace_back();
    }
    lines_.push_back("[" + std::string(section) + "]");
}

bool IniDocument::Erase(std::string_view section, std::string_view key) {
    const size_t header = FindSection(section);
    if (header == kNpos) {
        return false;
    }
    bool erased = false;
    // Each search restarts at the header because erasing shifts later indices. Every duplicate of
    // the key in this section is removed.
    for (size_t at = FindKey(header, key); at != kNpos; at = FindKey(header, key)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at));
        erased = true;
    }
    return erased;
}

std::string IniDocument::Serialize() const {
    std::string out = bom_ ? "\xEF\xBB\xBF" : "";
    const char* eol = crlf_ ? "\r\n" : "\n";
    for (const auto& line : lines_) {
        // The last line gets a line ending too.
        out += line;
        out += eol;
    }
    return out;
}

}  // namespace ravel
