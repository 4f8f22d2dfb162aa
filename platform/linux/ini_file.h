// INI files with the profile-string semantics the system relies on: section and key names compared
// without regard to case, a default for what is missing, the caller's buffer size cutting the value, and
// writes that replace one key and keep the rest of the file, locked and atomic.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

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

// Profile-string read: copies the value (or def when missing) into buf of size bufSize, cut to
// bufSize-1 bytes on a UTF-8 character boundary, NUL-terminated. Returns the bytes copied.
size_t GetProfileString(std::string_view section, std::string_view key, std::string_view def, char* buf,
                        size_t bufSize, const std::string& path);

// The value of key, or empty optional when the file, section or key is missing. Readers take no lock.
std::optional<std::string> IniRead(const std::string& path, std::string_view section, std::string_view key);

// The key names of a section (empty when the file or section is missing).
std::vector<std::string> IniKeys(const std::string& path, std::string_view section);

// The whole text of an INI file for a read-modify-write under its writer lock: the empty text when the
// file does not exist; none when it exists but cannot be read whole (no permission, a read error, larger
// than 16 MiB), so that a writer never replaces settings it could not read.
std::optional<std::string> ReadIniForUpdate(const std::string& path);

// Writes one key under the file's writer lock and replaces the file atomically. False on failure, and
// when the file exists but cannot be read (it is then left as it is).
bool IniWrite(const std::string& path, std::string_view section, std::string_view key,
              std::string_view value);

// Deletes one key the same way; true when the key is absent afterwards (false when the file exists but
// cannot be read).
bool IniDelete(const std::string& path, std::string_view section, std::string_view key);

}  // namespace ravel::os
