// The per-user autostart entry (XDG autostart .desktop file) that starts a program at desktop login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::os {

// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) + "/" + name + ".desktop".
std::string AutostartPath(std::string_view name);

// Writes the entry with Exec set to execPath (quoted as the desktop-entry format asks). False on failure.
bool WriteAutostartEntry(std::string_view name, std::string_view execPath);

// Removes the entry; true when it is absent afterwards.
bool RemoveAutostartEntry(std::string_view name);

// The program path of the entry, unquoted; empty optional when the entry or its Exec is missing.
std::optional<std::string> ReadAutostartExec(std::string_view name);

}  // namespace ravel::os
