// CTarselFreeDlg: the client's main window controller, without a window. It logs the account in with the
// credentials of the command line (or the service's sections, or the stored profiles), copies the account's
// state into the view and the shared sections, reacts to the commands of the view, the codes of the desktop
// side or the service (through the shared-message thread) and the engine's posts, and stops everything on
// exit.
//
// Threads: the controller and its queue run on one thread (the main thread of a silent client, a thread of
// its own beside the GUI thread otherwise). Run dispatches the queue until the exit command; long engine
// calls run on a helper thread while the queue goes on dispatching, so a signal or the exit command is
// honoured at once and a login or save never freezes the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/client_engine.h"
#include "client/main_window_view.h"
#include "client/message_queue.h"

namespace ravel {

class CUser;
struct UserSegments;

// Messages the window module (or the program) posts to the controller's queue besides those of
// message_queue.h and the command ids of main_window_view.h.
// A terminal-session change: id is the event (kSessionLogon and the others), param the session id, with
// kSessionConsole added when the session is the local console.
inline constexpr uint32_t kMsgSessionChange = 0x02B1;
inline constexpr uint32_t kSessionLogon = 5;
inline constexpr int64_t kSessionConsole = int64_t{1} << 32;
// The desktop's panel (the tray's host) was created anew: the tray icon is added again.
inline constexpr uint32_t kMsgTaskbarCreated = 0xC0DE;
// The window is about to show (param 1) or has hidden (param 0); the window module says so at start and at
// every change. Until told otherwise the controller takes the window as shown.
inline constexpr uint32_t kMsgShowWindow = 0x0018;
// param of a kCmdLogin post: the automatic login (start-up, and its retries after a network failure).
inline constexpr int64_t kLoginAutomatic = 1;
// param of a kCmdExit post: the exit asked for by the desktop side (WM_RAVEL_EXIT).
inline constexpr int64_t kExitFromUi = 1;

// How the program was started (its command line, read by start-up).
struct ControllerOptions {
    bool silent = false;
    // The number of arguments: 1 or 2 (interactive, or the service's "<account> -silent"), 3 or more
    // ("-silent <user> <password>" from another program).
    int argumentCount = 1;
    // The account argument as given (the sections' name); the user name is its lower-cased form.
    std::string accountArgument;
    // The three-argument form's user name and password (password already read when it was "-").
    std::string commandLineUser;
    std::string commandLinePassword;
    // The program folder (help file, resources).
    std::string programFolder;

    // ---- timing (tests shorten them) ----
    std::chrono::milliseconds uiStep{100};             // the step of every wait for the desktop side
    int loginWaitSteps = 600;                          // wait for slot 0 at login / RefreshStatus
    int domainListWaitSteps = 50;                      // RefreshMainDlg's wait
    std::chrono::milliseconds waitForUiLimit{300000};  // free account: wait for WM_RAVEL_WAIT_UI
    std::chrono::milliseconds repairPause{2000};       // between the repair's checks
    std::chrono::milliseconds exitPause{100};          // after the VPN logout at exit
    std::chrono::milliseconds retryFirst{10000};  // automatic login failed for want of network: first retry
    std::chrono::milliseconds retryMax{300000};   // and the longest
    std::chrono::milliseconds trayRetry{1000};    // timer 10: adding the tray icon again
    std::chrono::milliseconds shadeStep{200};     // timer 3: the purchase link's shade animation
    int passwordTimeoutMs = 8000;                 // each request of the password change

    // Told of every code the controller writes into "UIMessageEvent", after it was written (on the
    // controller's thread; ravelctl prints them, tests record them). May be empty.
    std::function<void(int32_t code)> uiMessageSent;
    // Told of the end of every login (on the controller's thread): whether the account is logged in (the
    // group check included) and how the login request ended. May be empty.
    std::function<void(bool loggedIn, CUser::LoginOutcome outcome)> loginFinished;
};

class CTarselFreeDlg {
  public:
    // queue, view, engine, user and segments (may be null) must outlive the controller. The controller
    // sets itself as the queue's handler.
    CTarselFreeDlg(CMessageQueue& queue, IMainWindowView& view, IClientEngine& engine, CUser& user,
                   UserSegments* segments, ControllerOptions options);
    ~CTarselFreeDlg();
    CTarselFreeDlg(const CTarselFreeDlg&) = delete;
    CTarselFreeDlg& operator=(const CTarselFreeDlg&) = delete;

    // On the controller's thread: the initialisation (auto-login included), then dispatches the queue until
    // the exit command; then the destroy save, and everything stopped and joined (shared-message thread,
    // worker, confirmation, page, proxy), the view's GUI loop ended. Returns 0.
    int Run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravel
