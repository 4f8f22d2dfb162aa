// INI files with profile-string semantics, kept line by line so writes change one line only.
#include "platform/linux/ini_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text_util.h"
#include "platform/linux/files.h"

namespace ravel::os {
namespace {

// 16u << 20 is 16,777,216 bytes (16 MiB). ReadIniForUpdate refuses a file whose stat size is above
// this, so a writer gives up instead of rewriting it.
constexpr size_t kMaxIniBytes = 16u << 20;  // larger files are not read for an update

}  // namespace

// def is used both when the file cannot be read and when the section or key is absent, because
// IniRead gives an empty optional in every one of those cases.
size_t GetProfileString(std::string_view section, std::string_view key, std::string_view def, char* buf,
                        size_t bufSize, const std::string& path) {
    const auto value = IniRead(path, section, key);
    return CopyToField(buf, bufSize, value ? std::string_view(*value) : def);
}

// The whole file is read and parsed on each call, and no writer lock is taken, so an unreadable
// file reads the same as a missing key.
std::optional<std::string> IniRead(const std::string& path, std::string_view section, std::string_view key) {
    const auto text = ReadWholeFile(path);
    if (!text) {
        return std::nullopt;
    }
    return IniDocument::Parse(*text).Get(section, key);
}

std::vector<std::string> IniKeys(const std::string& path, std::string_view section) {
    const auto text = ReadWholeFile(path);
    if (!text) {
        return {};
    }
    return IniDocument::Parse(*text).Keys(section);
}

std::optional<std::string> ReadIniForUpdate(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // ENOENT gives an engaged empty text, so the first write creates the file. Any other stat
        // error gives none, so nothing is written.
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    // A directory, FIFO or device is refused before any read, and so is a regular file above the
    // cap, such as one of 20 MiB.
    if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > kMaxIniBytes) {
        return std::nullopt;
    }
    // The writer's lock is held, so the size cannot change under us: a shorter text is a failed read.
    auto text = ReadWholeFile(path, kMaxIniBytes);
    if (!text || text->size() != static_cast<size_t>(st.st_size)) {
        return std::nullopt;
    }
    return text;
}

bool IniWrite(const std::string& path, std::string_view section, std::string_view key,
              std::string_view value) {
    // An empty key would make IniWriteMany only create the section, so a plain write refuses it
    // here.
    if (key.empty()) {
        return false;  // a value needs a key name
    }
    return IniWriteMany(path, {{std::string(section), std::string(key), std::string(value)}});
}

bool IniWriteMany(const std::string& path, const std::vector<IniEntry>& entries) {
    // The lock is held across the read, the merge and the replacement, so two writers cannot each
    // rewrite the file from an old read.
    FileWriteLock lock(path);
    if (!lock.locked()) {
        return false;
    }
    const auto text = ReadIniForUpdate(path);
    if (!text) {
        return false;
    }
    IniDocument doc = IniDocument::Parse(*text);
    bool changed = false;
    for (const IniEntry& entry : entries) {
        if (entry.key.empty()) {  // the section alone
            if (!doc.HasSection(entry.section)) {
                doc.AddSection(entry.section);
                changed = true;
            }
            continue;
        }
        // Get gives an empty optional for a missing key, and that never equals a string. An absent
        // key with value "" is therefore still written.
        if (doc.Get(entry.section, entry.key) == entry.value) {
            continue;
        }
        // Returning here leaves the file as it was, because the document is only written out after
        // the loop.
        if (!doc.Set(entry.section, entry.key, entry.value)) {
            return false;
        }
        changed = true;
    }
    // When nothing changed, the file is not touched and the result is true. Otherwise the result
    // is that of the single replacement.
    return !changed || AtomicReplaceFile(path, doc.Serialize());
}

bool IniDelete(const std::string& path, std::string_view section, std::string_view key) {
    FileWriteLock lock(path);
    if (!lock.locked()) {
        return false;
    }
    const auto text = ReadIniForUpdate(path);
    if (!text) {
        return false;
    }
    IniDocument doc = IniDocument::Parse(*text);
    // False from Erase means the key was not there. The key is then already absent, so this counts
    // as success with no rewrite.
    if (!doc.Erase(section, key)) {
        return true;
    }
    return AtomicReplaceFile(path, doc.Serialize());
}

}  // namespace ravel::os
