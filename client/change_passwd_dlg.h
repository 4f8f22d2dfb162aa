// The change-password window's logic without its drawing: its texts, the check of the three fields, and
// the change itself (through the sections the desktop side shares, on a thread of the object's own), with
// the state code 6 or 7 for the desktop side and an outcome text for the user.
//
// A window (through IChangePasswdDlg) draws Texts(), forwards OK with its fields (Submit: an empty answer
// means the change runs, otherwise show the answer and stay open) and closes once Busy() turns false; the
// controller then shows Outcome(). Without
// a window (a silent client, or a desktop side that fills the sections itself) Submit with three empty
// fields takes what the desktop side left in the sections.
//
// Threads: every member is called from one thread; the change runs on the object's thread, stopped by
// the exit token or Close, and joined by Wait, Close and the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "client/dialog_interfaces.h"
#include "protocol/password_change.h"

namespace ravel {

class CUser;
struct UserSegments;

// What a change ended with: how, the state code sent (6 or 7), and the text to show.
struct PasswordChangeOutcome {
    PasswordChange result = PasswordChange::NoReply;
    int32_t code = 0;
    std::string message;
};

class CChangePasswdDlg final : public IChangePasswdDlg {
  public:
    struct Options {
        int timeoutMs = kPasswordChangeTimeoutMs;    // of each of the two requests
        std::chrono::milliseconds uiStep{100};       // the wait for the desktop side to take the last code
        std::function<bool()> desktopHolds;          // true while a desktop side holds the sections
        std::function<void(int32_t)> uiMessageSent;  // told of the code sent (on the change's thread)
    };

    // The change of user's logged-in account; segments may be null (the fields are used directly and no
    // code is sent); exit stops the change.
    CChangePasswdDlg(CUser& user, UserSegments* segments, std::stop_token exit, Options options);
    ~CChangePasswdDlg() override;
    CChangePasswdDlg(const CChangePasswdDlg&) = delete;
    CChangePasswdDlg& operator=(const CChangePasswdDlg&) = delete;

    // Texts from Language.ini (section "ChangePassword"): the title, and a control's label or caption.
    static std::string Title();
    static std::string ControlText(uint32_t id);
    // The texts above as a window takes them.
    PasswdDialogTexts Texts() const override;
    // The check of OK: empty when the fields may be sent, else the message to show. Three empty fields
    // pass (the sections' values are used).
    static std::string Check(std::string_view oldPassword, std::string_view newPassword,
                             std::string_view confirm);

    // OK: checks the fields (a message: nothing else happens), writes them into the sections and starts
    // the change. Empty when the change started.
    std::string Submit(std::string_view oldPassword, std::string_view newPassword,
                       std::string_view confirm) override;
    // True while the change runs.
    bool Busy() const override { return busy_.load(); }
    // True once a Submit has started a change.
    bool Submitted() const { return submitted_; }
    // The outcome once the change has ended; none before.
    std::optional<PasswordChangeOutcome> Outcome() const;
    // Waits for the change to end.
    void Wait();
    // Stops the change and joins it.
    void Close();

  private:
    void Run(const std::stop_token& stop, std::string oldPassword, std::string newPassword);
    void SendCode(const std::stop_token& stop, int32_t code);

    CUser& user_;
    UserSegments* const segments_;
    const std::stop_token exit_;
    const Options options_;
    std::atomic<bool> busy_{false};
    bool submitted_ = false;
    mutable std::mutex mutex_;  // guards outcome_
    std::optional<PasswordChangeOutcome> outcome_;
    std::jthread worker_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> exitLink_;
};

}  // namespace ravel
