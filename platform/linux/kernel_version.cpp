// The kernel version through uname.
#include "platform/linux/kernel_version.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace ravel::os {

bool KernelVersion(int& major, std::string& release) {
    struct utsname name {};
    if (uname(&name) != 0) {
        return false;
    }
    release = name.release;
    // strtol stops at the first character that is not a digit, so "6.1.0-18-amd64" gives 6. A
    // release without leading digits gives 0.
    major = static_cast<int>(std::strtol(name.release, nullptr, 10));
    return true;
}

}  // namespace ravel::os
