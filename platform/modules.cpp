// Crash-report check, crash hook and update module calls, each module bound by full path from the
// program folder. Modules stay loaded once loaded: unloading a module that may have registered handlers
// or threads is not safe, and loading the same path again hands back the same module.
#include "platform/modules.h"

#include <cstring>
#include <string>

#include "platform/linux/dynlib.h"
#include "platform/linux/file_trust.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/module_abi.h"

namespace ravel {
namespace {

constexpr size_t kModulePathBytes = 1024;  // the name buffer the paths are formed in

// The entry of a module in folder, or null when the path does not fit, the module is missing or lacks it.
void* BindEntry(const std::string& folder, const char* file, const char* entry) {
    const std::string path = folder + "/" + file;
    if (path.size() >= kModulePathBytes) {
        return nullptr;
    }
    return os::ModuleEntry(os::LoadModule(path), entry);
}

std::string UpdateModulePath() {
    return os::ProgramDir() + "/" UPDATE_MODULE_FILE;
}

// The update module's entry, when the module is genuine.
void* UpdateEntry(const char* entry) {
    if (!update::IsModuleGenuine()) {
        return nullptr;
    }
    return BindEntry(os::ProgramDir(), UPDATE_MODULE_FILE, entry);
}

}  // namespace

bool ShouldReportCrashAndQuit(std::string_view commandLine) {
    const bool asked = commandLine.find("-CrashReport") != std::string_view::npos;
    auto check = reinterpret_cast<ShouldReportCrashAndQuitFn>(
        BindEntry(os::ProgramDir(), CRASH_REPORT_MODULE_FILE, CRASH_REPORT_ENTRY));
    if (check == nullptr) {
        return asked;
    }
    const std::string line(commandLine);
    return check(line.c_str()) != 0;
}

bool RegisterCrashHook(std::string_view subfolder) {
    std::string folder = os::ProgramDir();
    if (!subfolder.empty()) {
        folder += "/";
        folder += subfolder;
    }
    auto registerHook = reinterpret_cast<RegisterCrashReportFunctionFn>(
        BindEntry(folder, CRASH_HOOK_MODULE_FILE, CRASH_HOOK_ENTRY));
    if (registerHook == nullptr) {
        return false;
    }
    (void)registerHook();
    return true;
}

namespace update {

bool IsModuleGenuine() {
    const std::string path = UpdateModulePath();
    if (path.size() >= kModulePathBytes || !os::IsTrustedCodeFile(path)) {
        return false;
    }
    auto identity =
        reinterpret_cast<GetAuDllIdentityFn>(os::ModuleEntry(os::LoadModule(path), UPDATE_IDENTITY_ENTRY));
    if (identity == nullptr) {
        return false;
    }
    char text[64] = {};
    const int length = identity(text, static_cast<int>(sizeof text));
    const std::string_view expected = UPDATE_MODULE_IDENTITY;
    // The module may fill all 64 bytes without a terminator: never read past the buffer.
    const bool genuine = length == static_cast<int>(expected.size()) &&
                         std::string_view(text, strnlen(text, sizeof text)) == expected;
    if (!genuine) {
        RAVEL_LOG(Ravel, 2, "update module %s fails its identity check\n", path.c_str());
    }
    return genuine;
}

std::optional<int> StartAutoUpdateExe(std::string_view registryPath) {
    auto start = reinterpret_cast<StartAutoUpdateExeFn>(UpdateEntry(UPDATE_START_ENTRY));
    if (start == nullptr) {
        return std::nullopt;
    }
    const std::string path(registryPath);
    return start(RAVEL_HKEY_LOCAL_MACHINE, path.c_str());
}

std::optional<int> RunAuApplet() {
    auto applet = reinterpret_cast<RunAuAppletFn>(UpdateEntry(UPDATE_APPLET_ENTRY));
    if (applet == nullptr) {
        return std::nullopt;
    }
    return applet();
}

std::optional<int> DoAutoUpdate(std::string_view appName, std::string_view registryPath) {
    auto run = reinterpret_cast<DoAutoUpdateFn>(UpdateEntry(UPDATE_DO_ENTRY));
    if (run == nullptr) {
        return std::nullopt;
    }
    const std::string name(appName);
    const std::string path(registryPath);
    return run(name.c_str(), RAVEL_HKEY_LOCAL_MACHINE, path.c_str());
}

}  // namespace update
}  // namespace ravel
