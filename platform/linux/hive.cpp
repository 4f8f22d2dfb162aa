// The settings hive over the INI engine.
#include "platform/linux/hive.h"

#include "platform/linux/files.h"
#include "platform/linux/ini_file.h"
#include "platform/linux/paths.h"

namespace ravel::os {
namespace {

// Strips every trailing backslash: "a\b\\" becomes "a\b", and a path of backslashes only becomes
// empty.
std::string_view NormalKey(std::string_view keyPath) {
    while (!keyPath.empty() && keyPath.back() == '\\') {
        keyPath.remove_suffix(1);
    }
    return keyPath;
}

}  // namespace

std::string HivePath() {
    return StateFile("registry.ini");
}

std::optional<std::string> HiveRead(std::string_view keyPath, std::string_view valueName) {
    // A stored empty string reads as missing, the same as an absent value.
    auto value = IniRead(HivePath(), NormalKey(keyPath), valueName);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

bool HiveWrite(std::string_view keyPath, std::string_view valueName, std::string_view value) {
    return IniWrite(HivePath(), NormalKey(keyPath), valueName, value);
}

bool HiveWriteMany(const std::vector<HiveEntry>& entries) {
    std::vector<IniEntry> ini;
    ini.reserve(entries.size());
    for (const HiveEntry& entry : entries) {
        // An empty value name is passed on unchanged; the INI engine treats it as making the key
        // exist.
        ini.push_back({std::string(NormalKey(entry.keyPath)), entry.valueName, entry.value});
    }
    return IniWriteMany(HivePath(), ini);
}

bool HiveUpdate(std::string_view keyPath, std::string_view valueName,
                const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change) {
    // An empty value name is refused before the lock is taken.
    if (valueName.empty()) {
        return false;
    }
    const std::string path = HivePath();
    // The lock covers the read, the call of change and the replacement, so no other writer's
    // update lands in between.
    FileWriteLock lock(path);
    if (!lock.locked()) {
        return false;
    }
    const auto text = ReadIniForUpdate(path);
    if (!text) {
        return false;
    }
    IniDocument doc = IniDocument::Parse(*text);
    const std::string_view key = NormalKey(keyPath);
    std::optional<std::string> stored = doc.Get(key, valueName);
    // An empty stored value reaches change as missing, matching HiveRead.
    if (stored && stored->empty()) {
        stored.reset();
    }
    const std::optional<std::string> next = change(stored);
    // Compared with the raw stored value: if "" is stored and change returns "", nothing is
    // written; either way the result is true.
    if (!next || next == doc.Get(key, valueName)) {
        return true;
    }
    if (!doc.Set(key, valueName, *next)) {
        return false;
    }
    // The whole document is written back while the lock is still held.
    return AtomicReplaceFile(path, doc.Serialize());
}

bool HiveDelete(std::string_view keyPath, std::string_view valueName) {
    return IniDelete(HivePath(), NormalKey(keyPath), valueName);
}

bool HiveEnsureKey(std::string_view keyPath) {
    const std::string path = HivePath();
    FileWriteLock lock(path);
    if (!lock.locked()) {
        return false;
    }
    const std::string_view key = NormalKey(keyPath);
    const auto text = ReadIniForUpdate(path);
    if (!text) {
        return false;
    }
    IniDocument doc = IniDocument::Parse(*text);
    // An existing section returns true without rewriting the file.
    if (doc.HasSection(key)) {
        return true;
    }
    doc.AddSection(key);
    return AtomicReplaceFile(path, doc.Serialize());
}

}  // namespace ravel::os
