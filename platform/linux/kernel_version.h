// The running kernel's version, which stands in for the system version.
#pragma once

#include <string>

namespace ravel::os {

// The kernel's major version number and its release text ("6.1.0-18-amd64"). False when uname fails.
bool KernelVersion(int& major, std::string& release);

}  // namespace ravel::os
