// The three dialogs of the client as a window draws them: the log, the change of password and the options.
// Each is an interface with the data a window shows, so that the window module draws them with virtual calls
// alone (it links no client or engine code). The logic behind them is CLogDialog (client/log_dialog.h),
// CChangePasswdDlg (client/change_passwd_dlg.h) and COptionsDialog (client/options_dialog.h).
//
// Threads: a window calls the members of one dialog from one thread at a time (its GUI thread while the
// dialog is open); the controller's thread hands the dialog over and takes it back once the window is done.
// Header only: nothing here needs code of client/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel {

// ---- the log dialog -------------------------------------------------------------------------------------

// Controls of the log window.
inline constexpr uint32_t kLogCloseButton = 1;
inline constexpr uint32_t kLogClearButton = 1001;
inline constexpr uint32_t kLogList = 1024;
// The list's icons: an event (type 0) and anything else.
inline constexpr int kLogImageEvent = 2;
inline constexpr int kLogImageOther = 4;
// The range of the "maxLog" option.
inline constexpr int kMaxLogLimit = 500;

// One row of the list, as shown.
struct LogRow {
    int type = 0;  // the entry's type
    int image = kLogImageEvent;
    std::string message;
    std::string time;
};

// One column of the list: title and width in pixels (all centred).
struct LogColumn {
    std::string title;
    int width = 0;
};

// The texts of the log window.
struct LogDialogTexts {
    std::string title;  // "<title>_<process id>"
    std::string closeButton;
    std::string clearButton;
    std::vector<LogColumn> columns;
    std::string clearFailed;  // shown when Clear could not empty the file
};

class ILogDialog {
  public:
    virtual ~ILogDialog() = default;
    virtual LogDialogTexts Texts() const = 0;
    // Reads the newest entries into Rows() (the newest first).
    virtual void Fill() = 0;
    // Empties the log file, then fills; false when the file could not be emptied.
    virtual bool Clear() = 0;
    virtual const std::vector<LogRow>& Rows() const = 0;
    // True while the shown entries are still being handed over.
    virtual bool Busy() const = 0;
};

// ---- the change-password dialog -------------------------------------------------------------------------

// Controls of the change-password window: the three password fields, OK and Cancel.
inline constexpr uint32_t kPasswdOld = 1082;
inline constexpr uint32_t kPasswdNew = 1083;
inline constexpr uint32_t kPasswdConfirm = 1084;
inline constexpr uint32_t kPasswdOk = 1;
inline constexpr uint32_t kPasswdCancel = 2;

// The texts of the change-password window.
struct PasswdDialogTexts {
    std::string title;
    std::vector<std::pair<uint32_t, std::string>>
        controls;  // labels of 1082..1084, captions of OK and Cancel
};

class IChangePasswdDlg {
  public:
    virtual ~IChangePasswdDlg() = default;
    virtual PasswdDialogTexts Texts() const = 0;
    // OK: empty when the change started (the window waits until Busy() is false, then closes with OK);
    // otherwise the message to show while the window stays open.
    virtual std::string Submit(std::string_view oldPassword, std::string_view newPassword,
                               std::string_view confirm) = 0;
    // True while the change runs.
    virtual bool Busy() const = 0;
};

// ---- the options dialog ---------------------------------------------------------------------------------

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
    std::string yesButton, noButton;                             // the captions of a question's answers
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
    // sets it when it opens (and clears it with an empty one before it goes). A copy taken before the
    // clearing may still be called until the toggle thread ended: notice must stay safe to call.
    virtual void SetOutcomeNotice(std::function<void()> notice) = 0;
};

}  // namespace ravel
