// The machine-wide settings hive: one INI file in the state folder whose sections are key paths and whose
// entries are string values. Names compare without regard to case; writers lock and replace atomically.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

// $RAVEL_STATE_DIR/registry.ini.
std::string HivePath();

// The value, or empty optional when the key or value is missing or the value is empty. A key path that
// ends in backslashes addresses the key without them ("root\" is "root"). Readers take no lock.
std::optional<std::string> HiveRead(std::string_view keyPath, std::string_view valueName);

// Stores value under keyPath (made if needed). False on failure; the hive is then unchanged.
bool HiveWrite(std::string_view keyPath, std::string_view valueName, std::string_view value);

// One value of a batch write to the hive; an empty value name makes the key exist.
struct HiveEntry {
    std::string keyPath;
    std::string valueName;
    std::string value;
};

// Stores every entry with one lock, one read and at most one replacement of the hive; unchanged values are
// skipped. False on failure; the hive is then unchanged.
bool HiveWriteMany(const std::vector<HiveEntry>& entries);

// One read-modify-write of a value under the hive's writer lock: change gets the stored value (empty
// optional when it is missing or empty) and returns the value to store, or empty optional to leave the hive
// as it is. Writers of other threads and processes wait meanwhile, so no concurrent change is lost. change
// must be quick: the lock is held while it runs. False when the hive cannot be locked, read or replaced.
bool HiveUpdate(std::string_view keyPath, std::string_view valueName,
                const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change);

// Removes the value; true when it is absent afterwards.
bool HiveDelete(std::string_view keyPath, std::string_view valueName);

// Makes the key exist (an empty section) without changing any value.
bool HiveEnsureKey(std::string_view keyPath);

}  // namespace ravel::os
