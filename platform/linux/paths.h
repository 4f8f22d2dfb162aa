// Where the system's files live: the program folder (read-only install) and the state folder (shared,
// writable).
#pragma once

#include <string>
#include <string_view>

namespace ravel::os {

// Folder of the running executable (from /proc/self/exe), without a trailing slash. The programs, the
// loadable modules and Language.ini live there. Any thread. Tests that run in-process may override it.
std::string ProgramDir();

// Replaces the program folder for this process (tests only); an empty text restores the real one.
void SetProgramDirOverride(std::string dir);

// The state folder: $RAVEL_STATE_DIR, else /var/lib/ravel; without a trailing slash. Created on first use
// (mode 2770, group "ravel" when that group exists). When it cannot be written, says so once on stderr.
std::string StateDir();

// StateDir() + "/" + name.
std::string StateFile(std::string_view name);

// The user's home folder: $HOME when set and absolute, else the password database's entry of the real
// user; empty when neither gives one. No trailing slash ("/" stays).
std::string HomeDir();

// Makes dir the process's current folder. False on failure.
bool ChangeCurrentDir(const std::string& dir);

// Full path of this process's executable; empty when it cannot be read.
std::string ExecutablePath();

}  // namespace ravel::os
