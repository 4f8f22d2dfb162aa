// Bindings of the outside modules loaded from the program folder: the crash-report check, the crash hook
// and the update module. A missing module (or entry) disables its feature and nothing else.
#pragma once

#include <optional>
#include <string_view>

namespace ravel {

// The crash-report check at start-up: when the program folder's crash-report module has its entry, its
// answer for the whole command line; otherwise true exactly when the command line contains
// "-CrashReport". True means: exit at once. Any thread.
bool ShouldReportCrashAndQuit(std::string_view commandLine);

// Loads the crash hook module from the program folder (or its subfolder, when one is given) and calls its
// registration entry. True when it was called. A path of 1024 bytes or more counts as missing.
bool RegisterCrashHook(std::string_view subfolder = {});

namespace update {

// True when the program folder's update module is a regular file owned by root or by this process's
// user, writable by no one else, and its identity entry reports our identity. A module that fails this
// counts as missing for every call below.
bool IsModuleGenuine();

// The entries of the update module, called with the machine-wide root key where they take one. Empty
// optional when the module is missing (or not genuine) or lacks the entry; otherwise the entry's result.
std::optional<int> StartAutoUpdateExe(std::string_view registryPath);
std::optional<int> RunAuApplet();
std::optional<int> DoAutoUpdate(std::string_view appName, std::string_view registryPath);

}  // namespace update
}  // namespace ravel
