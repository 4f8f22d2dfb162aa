// The update module AutoUpdate.so: the entries the client and the service call, and its identity entry.
// Updates arrive through the system's package manager; the module only looks for an update source (the
// value "UpdateSource" under the registry path it is given) and says in the log what it found. Without a
// source it writes one line saying so and does nothing else.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/linux/hive.h"
#include "platform/log.h"
#include "platform/module_abi.h"
#include "platform/utility.h"

#define RAVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kUpdateSourceValue = "UpdateSource";

// One call of an entry: never lets an exception out of the module; the result is always 0.
int Run(const char* entry, RavelRootKey root, const char* registryPath) {
    try {
        if (root != RAVEL_HKEY_LOCAL_MACHINE) {
            RAVEL_LOG(Ravel, 2, "AutoUpdate %s: unknown root key, nothing to do\n", entry);
            return 0;
        }
        const std::string path = (registryPath != nullptr && *registryPath != '\0')
                                     ? std::string(registryPath)
                                     : ravel::CUtility::GetRegistryRoot();
        const std::string source = ravel::os::HiveRead(path, kUpdateSourceValue).value_or(std::string());
        if (source.empty()) {
            RAVEL_LOG(Ravel, 2, "AutoUpdate %s: no update source configured, nothing to do\n", entry);
            return 0;
        }
        RAVEL_LOG(Ravel, 2,
                  "AutoUpdate %s: update source [%s]; updates are installed through the system's package "
                  "manager, nothing to do\n",
                  entry, source.c_str());
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failed look-up means no update, as designed
    }
    return 0;
}

}  // namespace

RAVEL_EXPORT int StartAutoUpdateExe(RavelRootKey root, const char* registryPath) {
    return Run(UPDATE_START_ENTRY, root, registryPath);
}

RAVEL_EXPORT int RunAuApplet(void) {
    return Run(UPDATE_APPLET_ENTRY, RAVEL_HKEY_LOCAL_MACHINE, nullptr);
}

RAVEL_EXPORT int DoAutoUpdate(const char* /*appName*/, RavelRootKey root, const char* registryPath) {
    return Run(UPDATE_DO_ENTRY, root, registryPath);
}

RAVEL_EXPORT int GetAuDllIdentity(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return -1;
    }
    const size_t length = std::strlen(UPDATE_MODULE_IDENTITY);
    const size_t copied = std::min(length, static_cast<size_t>(size) - 1);
    std::memcpy(buffer, UPDATE_MODULE_IDENTITY, copied);
    buffer[copied] = '\0';
    return static_cast<int>(length);
}
