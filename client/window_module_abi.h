// The window module "ddnswindow.so": the Qt windows of an interactive client, loaded from the program
// folder at start-up so that a silent client (and the program itself) links no Qt library.
//
// The module exports two C entries:
//
//   uint32_t RavelWindowModuleVersion(void);
//       The ABI version the module was built for (kWindowModuleAbiVersion of its headers). The program
//       loads nothing else from a module whose version differs from its own.
//
//   ravel::IMainWindowView* RavelCreateMainWindowView(uint32_t abiVersion, const RavelWindowHost* host);
//       Called once, on the main thread, with the program's kWindowModuleAbiVersion and the host's
//       services. Returns the main window's view (the module's own object; the program deletes it through
//       the interface's virtual destructor, on the main thread, after RunGuiLoop has returned), or null
//       when abiVersion is not the module's or no display can be opened: the program then runs with the
//       headless view. The module stays loaded for the life of the process (it is never unloaded).
//
// Threads: RunGuiLoop runs on the main thread; every other member is called on the controller's thread
// (see main_window_view.h). host and everything it points to outlive the view; host->post may be called
// from any thread.
#pragma once

#include <cstdint>

#include "client/main_window_view.h"

namespace ravel {

inline constexpr uint32_t kWindowModuleAbiVersion = 3;
inline constexpr const char* kWindowModuleFile = "ddnswindow.so";
inline constexpr const char* kWindowVersionEntry = "RavelWindowModuleVersion";
inline constexpr const char* kWindowCreateEntry = "RavelCreateMainWindowView";

}  // namespace ravel

extern "C" {

// What the program offers the module.
struct RavelWindowHost {
    uint32_t abiVersion;  // kWindowModuleAbiVersion of the program
    // Writes one diagnostic line (level 1 to 5, as the log binding's levels) to the client's log.
    void (*log)(int level, const char* line);
    // Posts to the controller's queue: a command (message 0x0111 with the command id), the tray callback
    // (0x2403 with the mouse message as param), a combo box change (0x0111, id 1012, param 1 or 2), the
    // window's visibility (0x0018, param 1 shown, 0 hidden). The tray callback and command 32784 carry
    // kShownByView when the module has shown the window itself.
    void (*post)(void* context, uint32_t message, uint32_t id, int64_t param);
    void* postContext;          // the first argument of post
    const char* programFolder;  // the program folder (resource file, skin files), no trailing slash
    // Ends the process with status, on the main thread, once the controller has ended, when the GUI loop
    // cannot return (the display went away and the GUI library is ending the process): the program first
    // removes what others can see of it (its sections, its instance lock). Does not return. Null: the
    // module ends the process itself.
    void (*endProcess)(int status);
};

using RavelWindowModuleVersionFn = uint32_t (*)();
using RavelCreateMainWindowViewFn = ravel::IMainWindowView* (*)(uint32_t abiVersion,
                                                                const RavelWindowHost* host);

}  // extern "C"
