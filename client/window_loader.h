// Loads the window module (window_module_abi.h) and makes the main window's view, or falls back to the
// headless view.
#pragma once

#include <memory>
#include <string>

#include "client/main_window_view.h"
#include "client/message_queue.h"

namespace ravel {

struct WindowLoad {
    std::unique_ptr<IMainWindowView> view;  // never null
    bool headless = true;                   // the headless view stands in
    std::string why;                        // why it is headless ("" when the module's view is used)
};

// On the main thread, before the controller starts: loads modulePath (in the program: the program
// folder's kWindowModuleFile), which must pass the code trust check, and asks it for the view; its input
// is posted to queue. A missing or untrusted module, a missing entry, another ABI version or no view give
// the headless view; one log line says which. queue must outlive the view. endProcess is the module's way
// to end the process when its GUI loop cannot return (RavelWindowHost::endProcess); null for none.
WindowLoad LoadMainWindowView(const std::string& modulePath, CMessageQueue& queue,
                              void (*endProcess)(int status) = nullptr);

}  // namespace ravel
