// The user's XDG folders (the desktop and the applications folder) and the shortcut files in them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::os {

// The desktop folder: $XDG_DESKTOP_DIR, else XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else
// $HOME/Desktop. No trailing slash.
std::string DesktopDir();

// The applications folder: $XDG_DATA_HOME/applications (default ~/.local/share/applications).
std::string ApplicationsDir();

// The desktop folder named in a user-dirs.dirs text (lines XDG_DESKTOP_DIR="$HOME/..." or an absolute
// path in quotes), with $HOME replaced by home; empty optional when the text names none or names one
// that is neither absolute nor under $HOME. Reads at most the given text.
std::optional<std::string> ParseUserDirsDesktop(std::string_view text, std::string_view home);

// Renames the desktop-entry file from to the path to, setting its shown name ("Name" of the
// "[Desktop Entry]" group, when the file has that group) to name; the file keeps its mode. An existing
// file at to is replaced. False when from cannot be read or to cannot be written (from then stays).
bool RenameDesktopEntry(const std::string& from, const std::string& to, std::string_view name);

}  // namespace ravel::os
