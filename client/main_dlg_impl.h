// The controller's private state and routines, shared by its source files (main_dlg.cpp: start, queue,
// commands, timers and exit; main_dlg_login.cpp: credentials, login, re-login and the refresh routines;
// main_dlg_actions.cpp: saves, the refresh button, repair and the user-status check).
//
// Everything here runs on the controller's thread unless marked otherwise. Long engine calls run on a
// helper thread through RunLong while the queue goes on dispatching; the action gate (busy, pending) keeps
// a second action from running inside the first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "client/change_passwd_dlg.h"
#include "client/log_dialog.h"
#include "client/main_dlg.h"
#include "client/options_dialog.h"
#include "platform/linux/thread_self.h"

namespace ravel {

struct DomainGroup;

// Timer ids of the controller's queue.
inline constexpr uint32_t kTimerHide = 1;         // hides the window once the dialog has been shown
inline constexpr uint32_t kTimerShade = 3;        // the purchase link's shade step
inline constexpr uint32_t kTimerTrayRetry = 10;   // adds the tray icon until it succeeds
inline constexpr uint32_t kTimerLoginRetry = 11;  // the automatic login again after a network failure

// Posted by the dialog thread when its dialog was answered (the controller joins it).
inline constexpr uint32_t kMsgDialogDone = 0x2440;
// Posted by a dialog's own thread for each code it wrote into "UIMessageEvent" (id: the code), so that
// uiMessageSent hears of it on the controller's thread.
inline constexpr uint32_t kMsgDialogCodeSent = 0x2441;
// Posted by the options dialog for a code of its run-as-service toggle (param) to be written into
// "UIMessageEvent" on the controller's thread.
inline constexpr uint32_t kMsgOptionsState = 0x2442;

// Mouse messages of the tray callback.
inline constexpr int64_t kMouseLeftDown = 0x0201;
inline constexpr int64_t kMouseLeftDoubleClick = 0x0203;

// "***" for a non-empty secret, "" for an empty one: what log lines show of a password.
inline const char* Masked(std::string_view secret) {
    return secret.empty() ? "" : "***";
}

struct CTarselFreeDlg::Impl {
    Impl(CMessageQueue& queue, IMainWindowView& view, IClientEngine& engine, CUser& user,
         UserSegments* segments, ControllerOptions options);

    CMessageQueue& queue;
    IMainWindowView& view;
    IClientEngine& engine;
    CUser& user;
    UserSegments* const segments;
    const ControllerOptions options;

    // ---- the window's fields ----
    std::string userName;
    std::string password;
    bool rememberPassword = false;
    bool allDynamic = false;
    bool loginPanel = true;
    bool forceChanged = true;
    bool interactiveSave = true;
    std::string clearEntryText;
    int linkShade = 50;
    bool linkShadeRising = true;
    bool purchaseLinkShown = false;
    bool windowShown = true;  // as the view last said (kMsgShowWindow)
    std::string baseTitle;
    std::string windowTitle;  // the title as drawn last (baseTitle, with the account kind once logged in)
    std::string tipTitle;     // the tray's tooltip as given last: title and status line
    std::string tipStatus;
    bool tipShown = false;  // a tooltip has been given
    std::string commandLineUser;
    std::string commandLinePassword;
    bool credentialsLocked = false;  // the login panel's fields are disabled: the suite gives the credentials
    bool firstShown = false;
    bool sessionNotificationMissing = true;  // until the view's session notifications are registered
    // Cleared by the shared-message thread (WM_RAVEL_WAIT_UI); stays cleared once cleared.
    std::atomic<bool> waitForUi{true};

    // ---- the action gate ----
    bool busy = false;                  // an action runs (possibly dispatching nested)
    std::deque<QueuedMessage> pending;  // actions that came meanwhile, in order
    bool exiting = false;               // the exit command was dispatched
    bool shutDown = false;              // Shutdown ran

    // ---- the automatic login's retry ----
    std::chrono::milliseconds retryDelay{};

    // ---- threads ----
    std::jthread messageThread;  // the shared-message thread
    std::jthread dialogThread;   // runs one modal dialog of the view
    bool dialogOpen = false;
    // The logic of the log and change-password dialogs while one is open (used by the dialog thread and
    // the window until kMsgDialogDone; dropped there).
    std::unique_ptr<CLogDialog> logDialog;
    std::unique_ptr<CChangePasswdDlg> passwdDialog;

    // ---- main_dlg.cpp ----
    void OnInitDialog();
    void StartMessageThread();
    void Dispatch(const QueuedMessage& m);
    static bool IsAction(const QueuedMessage& m);
    void RunActions(const QueuedMessage& first);
    void RunAction(const QueuedMessage& m);
    void OnCommand(const QueuedMessage& m);
    void OnTimer(uint32_t id);
    void OnTrayCallback(int64_t param);
    void OnExit(const QueuedMessage& m);
    void Shutdown();
    void RunDialog(DialogKind kind);
    // Runs kind's dialog on the dialog thread (the log and change-password dialogs with their objects).
    int RunDialogOnThread(DialogKind kind);
    void OnDialogDone();
    void OpenLogDialog();
    void OpenChangePasswordDialog();
    std::unique_ptr<COptionsDialog> MakeOptionsDialog();
    void OnAllDomains();
    void OnSessionChange(uint32_t event, int64_t param);
    void OnTaskbarCreated();
    void DesktopSwitch();
    void TrayRetry();
    void ShadeStep();
    void ShowPurchaseLink(bool show);
    void OnShowWindow(bool shown);
    // Runs the shade animation while the link can be seen: shown, in a shown window.
    void UpdateShadeTimer();
    void SetControlTexts();
    void SetWindowTitle(std::string title);
    // The tray's pop-up for the account as it stands now.
    void UpdateTrayMenu();
    // The tray's tooltip: the window title and the status line, given again only when one changed.
    void UpdateTrayToolTip(std::string_view status);
    bool ShowRegisterButton() const;
    bool HasCommandLineCredentials() const {
        return !commandLineUser.empty() || !commandLinePassword.empty();
    }
    // Whether the controller has been told to stop (the exit command or the exit token).
    bool Stopping() const { return exiting || queue.ExitToken().stop_requested(); }

    // Runs work(stop) on a helper thread while the queue goes on dispatching; returns its result once the
    // helper has been joined. stop is the queue's exit token, so an exit ends the work early.
    template <class Work>
    auto RunLong(Work&& work) -> decltype(work(std::stop_token{})) {
        using Result = decltype(work(std::stop_token{}));
        std::atomic<bool> done{false};
        std::optional<Result> result;
        const std::stop_token stop = queue.ExitToken();
        {
            std::jthread helper([&] {
                os::NameCurrentThread("ravel-dlg-work");
                result.emplace(work(stop));
                done.store(true);
                queue.Wake();
            });
            (void)queue.DispatchUntil([&done] { return done.load(); }, std::chrono::hours(24 * 366));
        }  // joined here; an exit ends the wait above and the work through stop
        return std::move(*result);
    }
    // Dispatches for duration (or until the exit).
    void DispatchFor(std::chrono::milliseconds duration);

    // ---- main_dlg_login.cpp ----
    void TakeCommandLineCredentials();
    void OnButtonLogin(bool automatic);
    void LoginSucceeded();
    void LoginFailed(const std::string& message, CUser::LoginOutcome outcome, bool automatic);
    std::string AccountKindText();
    void WaitForUi();
    void Relogin();
    void Refresh();
    void RefreshStatus();
    void RefreshMainDlg();
    DomainTreeModel BuildTreeModel(const DomainGroups& groups, bool logAddresses);
    void FillUserCombo();
    void OnUserCombo(int64_t what);
    // The bounded wait for the desktop side to read the slot: while unread(value) holds and the desktop side
    // holds the section (asked at every step), at most maxSteps steps of options.uiStep; ends on exit.
    void WaitForDesktop(const std::function<bool(int32_t)>& unread, int maxSteps);
    // Writes code into "UIMessageEvent" (one step's wait first when the desktop side still has the last
    // one unread).
    void SendUi(int32_t code);
    void WriteMessageBox(std::string_view text);

    // ---- main_dlg_actions.cpp ----
    void SaveFromTree(bool atExit);
    void SaveFromEdits();
    void SubmitSave(bool submit, bool settle, std::string& message, bool& ok);
    void OnButtonRefresh();
    void Repair();
    void CheckUserStatus();
};

}  // namespace ravel
