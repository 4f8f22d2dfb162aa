// The per-user autostart entry (XDG autostart .desktop file) that starts a program at desktop login.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) + "/" + name + ".desktop".
std::string AutostartPath(std::string_view name);

// Writes the entry with Exec set to execPath followed by args, each word quoted as the desktop-entry format
// asks. False on failure.
bool WriteAutostartEntry(std::string_view name, std::string_view execPath,
                         const std::vector<std::string>& args = {});

// Removes the entry; true when it is absent afterwards.
bool RemoveAutostartEntry(std::string_view name);

// The program path of the entry, unquoted; empty optional when the entry or its Exec is missing.
std::optional<std::string> ReadAutostartExec(std::string_view name);

// The words of a raw Exec value as the file holds it: the string escapes undone, then split at blanks, a word
// in double quotes unquoted (a backslash in it takes the next character as it is). Bounded by the value.
std::vector<std::string> ExecValueWords(std::string_view raw);

// The words of the entry's Exec after the program, unquoted; empty optional when the entry or its Exec is
// missing.
std::optional<std::vector<std::string>> ReadAutostartArguments(std::string_view name);

}  // namespace ravel::os
