/*
 * Decides at start-up whether the client gets the window module's view or the headless view.
 * LoadMainWindowView runs a fixed sequence of checks: the file exists, passes the code trust
 * check, loads, exports both entries, reports the program's ABI version, and its create entry
 * returns a view. Any failed step returns through Headless, which logs the reason and returns a
 * CHeadlessView. On success the module receives the RavelWindowHost built by HostFor, whose
 * callbacks route the module's log lines to the client's log and its input to the controller's
 * queue.
 */
#include "client/window_loader.h"

#include "client/window_module_abi.h"
#include "platform/linux/dynlib.h"
#include "platform/linux/file_trust.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/log.h"

namespace ravel {
namespace {

void LogFromModule(int level, const char* line) {
    if (line != nullptr) {
        // Levels are clamped to the log's 1 to 5 range, so 0 logs as 1 and 9 as 5. A null line is
        // dropped.
        RAVEL_LOG(Ravel, level < 1 ? 1 : (level > 5 ? 5 : level), "ddnswindow: %s\n", line);
    }
}

void PostFromModule(void* context, uint32_t message, uint32_t id, int64_t param) {
    // context is the postContext that HostFor stored: the CMessageQueue passed to
    // LoadMainWindowView.
    static_cast<CMessageQueue*>(context)->Post(message, id, param);
}

// What the module is handed; it lives as long as the process, as the module does.
RavelWindowHost* HostFor(CMessageQueue& queue, void (*endProcess)(int status)) {
    // Static so that the host, and the folder text that programFolder points into, outlive this
    // call, since the module keeps them.
    static std::string folder;
    static RavelWindowHost host{};
    folder = os::ProgramDir();
    host.abiVersion = kWindowModuleAbiVersion;
    host.log = &LogFromModule;
    host.post = &PostFromModule;
    host.postContext = &queue;
    host.programFolder = folder.c_str();
    host.endProcess = endProcess;
    return &host;
}

WindowLoad Headless(std::string why) {
    RAVEL_LOG(Ravel, 3, "CTarselFreeApp window module: %s; running without windows\n", why.c_str());
    WindowLoad load;
    load.view = std::make_unique<CHeadlessView>();
    load.why = std::move(why);
    return load;
}

}  // namespace

WindowLoad LoadMainWindowView(const std::string& modulePath, CMessageQueue& queue,
                              void (*endProcess)(int status)) {
    if (!os::PathExists(modulePath)) {
        return Headless(modulePath + " is missing");
    }
    if (!os::IsTrustedCodeFile(modulePath)) {
        return Headless(modulePath + " may be written by others");
    }
    void* module = os::LoadModule(modulePath);
    if (module == nullptr) {
        return Headless(modulePath + " cannot be loaded");
    }
    auto version = reinterpret_cast<RavelWindowModuleVersionFn>(os::ModuleEntry(module, kWindowVersionEntry));
    auto create = reinterpret_cast<RavelCreateMainWindowViewFn>(os::ModuleEntry(module, kWindowCreateEntry));
    if (version == nullptr || create == nullptr) {
        return Headless(modulePath + " lacks " +
                        (version == nullptr ? kWindowVersionEntry : kWindowCreateEntry));
    }
    // The version is checked before create is called, so a module built for another ABI never
    // receives the host.
    if (const uint32_t found = version(); found != kWindowModuleAbiVersion) {
        return Headless(modulePath + " has version " + std::to_string(found) + ", not " +
                        std::to_string(kWindowModuleAbiVersion));
    }
    IMainWindowView* view = create(kWindowModuleAbiVersion, HostFor(queue, endProcess));
    if (view == nullptr) {
        return Headless(modulePath + " made no window (no display?)");
    }
    RAVEL_LOG(Ravel, 2, "CTarselFreeApp window module %s loaded\n", modulePath.c_str());
    WindowLoad load;
    load.view.reset(view);
    load.headless = false;
    return load;
}

}  // namespace ravel
