// The machine-wide settings hive: one INI file in the state folder whose sections are key paths and whose
// entries are string values. Names compare without regard to case; writers lock and replace atomically.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::os {

// $RAVEL_STATE_DIR/registry.ini.
std::string HivePath();

// The value, or empty optional when the key or value is missing or the value is empty. A key path that
// ends in backslashes addresses the key without them ("root\" is "root"). Readers take no lock.
std::optional<std::string> HiveRead(std::string_view keyPath, std::string_view valueName);

// Stores value under keyPath (made if needed). False on failure; the hive is then unchanged.
bool HiveWrite(std::string_view keyPath, std::string_view valueName, std::string_view value);

// Removes the value; true when it is absent afterwards.
bool HiveDelete(std::string_view keyPath, std::string_view valueName);

// Makes the key exist (an empty section) without changing any value.
bool HiveEnsureKey(std::string_view keyPath);

}  // namespace ravel::os
