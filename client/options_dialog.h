// The options dialog without a window: it reads the client options, the dial-up entries and whether the
// service runs the account, validates and stores what the user chose, and turns running as a service on and
// off (installing or removing RavelService, keeping ServiceUserList). A window only draws what Open gives
// and forwards the user's actions; ravelctl drives the same class without one.
//
// Threads: every member of IOptionsDialog is called on one thread (the GUI thread of the window, or the
// caller's). The service toggle's slow part (the service program's run and the state query) runs on one
// thread the dialog owns; the dialog is busy meanwhile, and the outcome is collected with TakeOutcome once
// outcomeReady was told (on that thread). The exit token ends a run early (its child is ended); Close and
// the destructor wait for the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/dialog_interfaces.h"

namespace ravel {

// One run of the service program.
struct ServiceRunResult {
    bool started = false;
    int exitCode = -1;      // 128 + signal number when a signal ended it
    bool timedOut = false;  // it did not end within the limit (or a stop came) and was ended
    int error = 0;          // errno value when it could not be started
};

// Runs argv (argv[0] a full path) as a child in a session of its own and waits for it at most limit, or
// until stop; then ends it (SIGTERM, SIGKILL after 2 s). Any thread.
ServiceRunResult RunServiceChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                 const std::stop_token& stop);

using ServiceRunner = std::function<ServiceRunResult(
    const std::vector<std::string>& argv, std::chrono::milliseconds limit, const std::stop_token& stop)>;

struct OptionsDialogParams {
    // The logged-in account; empty when none is (the profile's last-used entry is then taken).
    std::string loggedInAccount;
    // Where RavelService is (empty: the program folder).
    std::string programFolder;
    // The folder of the dial-up entries (pppd's peer files).
    std::string dialupFolder = "/etc/ppp/peers";
    // The elevation helper used when this process is not root.
    std::string pkexecPath = "/usr/bin/pkexec";
    // Whether the service program runs directly (root) or through pkexec; empty: the effective user.
    std::optional<bool> asRoot;
    // The longest wait for one run of the service program (an authentication prompt included).
    std::chrono::milliseconds runLimit{120000};
    // Ends the run early (the controller's exit token).
    std::stop_token exitToken;
    // ---- seams (empty: the real ones) ----
    ServiceRunner runner;                                       // RunServiceChild
    std::function<int()> queryState;                            // the service manager's state of RavelService
    std::function<int(const std::string& program)> endProgram;  // ends the processes of that executable
    // Writes a code into the shared state slot (any thread). May be empty.
    std::function<void(int32_t code)> reportState;
    // Told on the dialog's thread when a toggle's outcome waits for TakeOutcome. May be empty.
    std::function<void()> outcomeReady;
};

class COptionsDialog final : public IOptionsDialog {
  public:
    explicit COptionsDialog(OptionsDialogParams params);
    ~COptionsDialog() override;
    COptionsDialog(const COptionsDialog&) = delete;
    COptionsDialog& operator=(const COptionsDialog&) = delete;

    OptionsDisplay Open() override;
    std::string ChooseConnection(int index) override;
    OptionsStoreResult Store(const OptionsFields& fields) override;
    ToggleStartResult BeginServiceToggle(bool on, bool confirmed) override;
    bool Busy() const override;
    std::optional<ServiceToggleOutcome> TakeOutcome() override;
    void SetOutcomeNotice(std::function<void()> notice) override;

    // The whole toggle on the calling thread (ravelctl, tests): Finished or NeedsConfirmation, never Busy
    // unless a started toggle still runs.
    ToggleStartResult RunServiceToggle(bool on, bool confirmed);
    // Waits for the toggle thread (a run ends within runLimit, or at once after the exit token).
    void Close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravel
