// An INI text with the profile-string semantics the system relies on: section and key names compared
// without regard to case, and writes that replace one key and keep every other byte of the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

// An INI text held as its lines, so that a write changes one line and keeps every other byte.
// Parsing accepts any bytes: lines of any length, no section, NULs, CR LF or LF endings.
class IniDocument {
  public:
    static IniDocument Parse(std::string_view text);

    // The value of key in section: spaces around it trimmed, one pair of enclosing double quotes removed.
    // Empty optional when the section or key is missing. The first occurrence counts.
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;

    // The key names of section, in file order (first spelling of each).
    std::vector<std::string> Keys(std::string_view section) const;

    // Replaces the first occurrence of key in section (or adds it at the end of the section, or adds the
    // section at the end of the text). Keys and values with line breaks are refused (false).
    bool Set(std::string_view section, std::string_view key, std::string_view value);

    // True when the section exists.
    bool HasSection(std::string_view section) const;

    // Adds an empty section at the end when it does not exist yet.
    void AddSection(std::string_view section);

    // Removes every occurrence of key in section; true when one was there.
    bool Erase(std::string_view section, std::string_view key);

    std::string Serialize() const;

  private:
    // Index of the header line of the first section with that name, or npos.
    size_t FindSection(std::string_view section) const;
    // End (exclusive) of the section whose header is at index header.
    size_t SectionEnd(size_t header) const;
    size_t FindKey(size_t header, std::string_view key) const;

    std::vector<std::string> lines_;
    bool crlf_ = false;
    bool bom_ = false;
};

}  // namespace ravel
