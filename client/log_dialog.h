// The log window's logic without its drawing: the newest entries of the operation log for the list, the
// clear button, and the hand-over of the shown entries to the desktop side through "LogList" and code 13.
// A window draws what Rows() gives and forwards its two buttons; the controller's log command runs it.
//
// Threads: every member is called from one thread (the controller's, or the window's GUI thread while
// it runs the dialog). The hand-over runs on a thread of the object's own, stopped by the exit token or
// by Close, and joined by WaitHandOver, Close and the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/dialog_interfaces.h"
#include "engine/account/operation_log.h"
#include "ipc/segment_records.h"

namespace ravel {

class CUser;
struct UserSegments;

class CLogDialog final : public ILogDialog {
  public:
    struct Options {
        // The step of the wait for the desktop side to take the last code.
        std::chrono::milliseconds uiStep{100};
        // True while a desktop side holds the sections; only then is there anyone to wait for. Unset: never.
        std::function<bool()> desktopHolds;
        // The number of rows; unset: the "maxLog" option. Clamped to 0..500.
        std::optional<int> maxLog;
        // Told of each code sent, after it was written (on the hand-over thread). Optional.
        std::function<void(int32_t)> uiMessageSent;
    };

    // user's operation log; segments may be null (nothing is handed over); exit stops the hand-over.
    CLogDialog(CUser& user, UserSegments* segments, std::stop_token exit, Options options);
    ~CLogDialog() override;
    CLogDialog(const CLogDialog&) = delete;
    CLogDialog& operator=(const CLogDialog&) = delete;

    // Texts from Language.ini: the title ("<LogDlg/Text0>_<pid>"), a button's text, the list's columns.
    static std::string Title();
    static std::string ButtonText(uint32_t id);
    static std::vector<LogColumn> Columns();
    // The texts above, and the message shown when Clear could not empty the file.
    LogDialogTexts Texts() const override;

    // Reads the newest entries (the newest first) into Rows() and starts handing them over, oldest first
    // (a hand-over still running is stopped first). A missing file gives no rows.
    void Fill() override;
    // Empties the log file, then fills. False when the file could not be emptied (the list is filled all
    // the same).
    bool Clear() override;
    const std::vector<LogRow>& Rows() const override { return rows_; }
    // True while the hand-over runs.
    bool Busy() const override { return busy_.load(); }
    // Waits until the hand-over has handed every entry over (or the exit token ended it).
    void WaitHandOver();
    // Stops the hand-over and joins it.
    void Close();

  private:
    void StartHandOver(std::vector<LogEntry> entries);
    void HandOver(const std::stop_token& stop, const std::vector<LogEntry>& entries);

    CUser& user_;
    UserSegments* const segments_;
    const std::stop_token exit_;
    const Options options_;
    std::vector<LogRow> rows_;
    std::atomic<bool> busy_{false};
    std::jthread handOver_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> exitLink_;
};

// The entry as the record of "LogList" (text and time cut to their fields, terminated).
LogListEntry ToLogListEntry(const LogEntry& entry);

}  // namespace ravel
