// INI files with the profile-string semantics the system relies on: section and key names compared
// without regard to case, a default for what is missing, the caller's buffer size cutting the value, and
// writes that replace one key and keep the rest of the file, locked and atomic.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_document.h"

namespace ravel::os {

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

// One value of a batch write; an entry with an empty key makes its section exist.
struct IniEntry {
    std::string section;
    std::string key;
    std::string value;
};

// Writes every entry under one writer lock, with one read and at most one atomic replacement of the file;
// entries whose value reads back unchanged are skipped, and nothing is written when none changed. False on
// failure (no entry is then written), and when the file exists but cannot be read.
bool IniWriteMany(const std::string& path, const std::vector<IniEntry>& entries);

// Writes one key under the file's writer lock and replaces the file atomically (not when the value reads back
// unchanged). False on failure, and when the file exists but cannot be read (it is then left as it is).
bool IniWrite(const std::string& path, std::string_view section, std::string_view key,
              std::string_view value);

// Deletes one key the same way; true when the key is absent afterwards (false when the file exists but
// cannot be read).
bool IniDelete(const std::string& path, std::string_view section, std::string_view key);

}  // namespace ravel::os
