// Stand-in for the device identity of the login request until platform/identity.h provides
// GetLoginClientKey and GetOSVersionText: a digest of the machine id and the kernel's release numbers.
#include "protocol/login_identity.h"

#include <cstdio>

#include "platform/linux/files.h"
#include "platform/linux/kernel_version.h"
#include "platform/text_util.h"
#include "protocol/api_codec.h"

namespace ravel {

std::string LoginClientKeyText() {
    const std::string machineId = os::ReadWholeFile("/etc/machine-id", 256).value_or(std::string());
    return Md5Hex(TrimSpaces(machineId));
}

std::string LoginOSVersionText() {
    int major = 0;
    std::string release;
    if (!os::KernelVersion(major, release)) {
        return "0.0.0_0.0";
    }
    int parts[3] = {0, 0, 0};
    std::sscanf(release.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "_0.0";
}

}  // namespace ravel
