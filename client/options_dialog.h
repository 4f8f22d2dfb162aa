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

#include "client/log_dialog.h"  // kMaxLogLimit, the range of "maxLog"

namespace ravel {

// Controls of the options dialog (its text section in Language.ini is "139").
inline constexpr uint32_t kOptOk = 1;
inline constexpr uint32_t kOptCancel = 2;
inline constexpr uint32_t kOptChooseConnection = 3;  // takes the selected dial-up entry
inline constexpr uint32_t kOptAutoRun = 1026;
inline constexpr uint32_t kOptRunAsService = 1027;
inline constexpr uint32_t kOptIsLog = 1028;
inline constexpr uint32_t kOptAutoLogin = 1029;
inline constexpr uint32_t kOptAutoDial = 1030;
inline constexpr uint32_t kOptConnections = 1031;
inline constexpr uint32_t kOptVersionCheck = 1032;
inline constexpr uint32_t kOptAutoMinimize = 1033;
inline constexpr uint32_t kOptMaxLog = 1035;
inline constexpr uint32_t kOptChosenConnection = 1054;
inline constexpr uint32_t kOptServerAddress = 1062;

// The dialog's editable fields.
struct OptionsFields {
    bool autoRun = false;  // the autostart entry starts this account
    bool runAsService = false;
    bool isLog = false;
    bool autoLogin = false;
    bool isAutoDial = false;
    bool autoVersionCheck = true;
    bool autoMinimize = false;
    int maxLog = 100;
    int defaultAutoDial = 0;  // index into OptionsDisplay::connections
};

// What the dialog shows when it opens.
struct OptionsDisplay {
    OptionsFields fields;
    std::string title;                                           // "选项_<process id>"
    std::vector<std::pair<uint32_t, std::string>> controlTexts;  // every control but the edits, by id
    std::string maxLogLabel;                                     // label of the maxLog edit
    std::string serverAddressLabel;                              // label of the server address
    std::string serverAddress;                                   // shown read-only; empty when none
    std::vector<std::string> connections;                        // dial-up entries, sorted
    std::string chosenConnection;                                // "NULL" when none
    bool autoRunEnabled = true;                                  // 1026 usable (not while run as a service)
    std::string account;                                         // the account the toggle acts for
    std::string autoRunNote;                                     // which account autostart starts, if any
};

// The answer to OK: closed, or stays open with a message to show.
struct OptionsStoreResult {
    bool stored = false;
    std::string message;
};

// What one run-as-service toggle did.
struct ServiceToggleOutcome {
    bool on = false;             // the toggle asked for: on (install) or off (remove)
    int stateCode = 0;           // written to the shared state slot: 1, 2, 3 or 5; 0 when none was
    bool succeeded = false;      // the service is installed (on) or removed (off) as asked
    bool runAsService = false;   // the check box afterwards
    bool autoRunEnabled = true;  // 1026 usable afterwards
    std::string account;         // the account it acted for (empty when there was none)
    std::string text;            // the outcome to show beside the check box
    std::string rootCommand;     // when elevation failed: the command to run as root instead
};

enum class ToggleStart {
    Started,            // the run goes on; the outcome comes through TakeOutcome
    Finished,           // decided at once (ToggleStartResult::outcome)
    Busy,               // a run is going on; nothing was done
    NeedsConfirmation,  // turning off would drop other accounts: ask, then toggle again with confirmed
};

struct ToggleStartResult {
    ToggleStart kind = ToggleStart::Busy;
    ServiceToggleOutcome outcome;            // Finished
    std::vector<std::string> otherAccounts;  // NeedsConfirmation: the accounts the removal drops
    std::string question;                    // NeedsConfirmation: the question to put to the user
};

// What a window drives.
class IOptionsDialog {
  public:
    virtual ~IOptionsDialog() = default;
    // Reads everything the dialog shows (and stores the run-as-service flag it found, as opening does).
    virtual OptionsDisplay Open() = 0;
    // Button 3: the dial-up entry at index becomes the chosen one; returns the name to show ("NULL" when
    // index is not an entry, and nothing changes then).
    virtual std::string ChooseConnection(int index) = 0;
    // OK: validates and stores the fields. Not stored (message given) when maxLog is outside 0 to 500 or
    // a toggle is running.
    virtual OptionsStoreResult Store(const OptionsFields& fields) = 0;
    // The run-as-service check box was clicked: on is the state asked for. confirmed answers a
    // NeedsConfirmation.
    virtual ToggleStartResult BeginServiceToggle(bool on, bool confirmed) = 0;
    virtual bool Busy() const = 0;
    // The outcome of the last toggle that ran, once (empty before it ended, and after it was taken).
    virtual std::optional<ServiceToggleOutcome> TakeOutcome() = 0;
    // notice is called (on the dialog's toggle thread) whenever an outcome waits for TakeOutcome; a window
    // sets it when it opens (and clears it with an empty one before it goes).
    virtual void SetOutcomeNotice(std::function<void()> notice) = 0;
};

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
