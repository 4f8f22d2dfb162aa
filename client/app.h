// CTarselFreeApp: the client program's start-up and exit. Start-up decides whether the process may run
// (command line, one client per account and scope, resource file, network libraries), binds the
// account's section set, prepares the working folder and texts, and runs the controller until the exit
// command; the exit clean-up then closes everything in order. Run on the main thread, once per process.
//
// Exit status: kExitOk after the exit command (or the crash-report run), kExitStartFailure when start-up
// failed, kExitUsage without an argument (usage on standard error), kExitAnotherClient when a client of
// the same account and scope runs already (that start touches no section).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client_engine.h"
#include "client/command_line.h"
#include "client/main_dlg.h"

namespace ravel {

inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAnotherClient = 3;

// What a test may replace.
struct AppHooks {
    // Makes the engine the controller calls; default MakeDefaultClientEngine. A null engine is a start-up
    // failure.
    std::function<std::unique_ptr<IClientEngine>(CUser&, ClientEngineOptions)> makeEngine;
    // Sees the controller's options just before the controller is made.
    std::function<void(const ControllerOptions&)> inspectOptions;
};

// Start-up's deletion rule: when commandLine (program name excluded) splits into exactly one token, the
// file it names (a relative name: in the program folder) is deleted, but only a regular file of this user,
// not a link, inside the state folder or the home folder and not inside the program folder or a system
// folder. True when a file was deleted; every case is logged.
bool DeleteFileNamedByCommandLine(const std::string& commandLine);

// Start-up's one-time shortcut migration: done when the root key has no "afterV303" value, which it then
// sets. True when it ran.
bool MigrateShortcutsOnce();

class CTarselFreeApp {
  public:
    explicit CTarselFreeApp(AppHooks hooks = {});
    ~CTarselFreeApp();
    CTarselFreeApp(const CTarselFreeApp&) = delete;
    CTarselFreeApp& operator=(const CTarselFreeApp&) = delete;

    // The whole life of the program from main's arguments (argv[0] the program); returns the exit status.
    // A password argument is blanked in argv at once.
    int Main(int argc, char** argv);

  private:
    struct State;
    // The start-up sequence; returns the exit status when the process is to end, else -1.
    int InitInstance(int argc, char** argv);
    // Runs the controller (with the GUI loop beside it in interactive mode); returns its status.
    int RunController();
    // The exit clean-up; runs once.
    void ExitInstance();
    // The part of the exit clean-up that others can see: the engine stopped, the VPN logout, the sections,
    // the instance lock.
    void ReleaseShared();
    // The window module's end of the process when its GUI loop cannot return (its display went away):
    // the running program's shared clean-up, then the process ends with status.
    [[noreturn]] static void EndProcessFromWindow(int status);

    AppHooks hooks_;
    std::unique_ptr<State> s_;
    bool exited_ = false;
};

}  // namespace ravel
