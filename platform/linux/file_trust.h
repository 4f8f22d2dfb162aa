// Whether a file may be loaded as code into a process that may run as root.
#pragma once

#include <string>

namespace ravel::os {

// True when path is a regular file owned by root or by this process's effective user, and neither the
// file nor its folder can be written by group or others (a folder with the sticky bit excepted).
bool IsTrustedCodeFile(const std::string& path);

}  // namespace ravel::os
