// The log window's logic: rows, clear, and the hand-over to the desktop side.
#include "client/log_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text_util.h"
#include "engine/account/user.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/language.h"
#include "platform/linux/process.h"
#include "platform/linux/thread_self.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel {

// The record is value-initialised, and each string is cut to one byte less than its field, so the
// copied text always ends in a NUL.
LogListEntry ToLogListEntry(const LogEntry& entry) {
    LogListEntry record{};
    record.type = entry.type;
    const std::string_view text = CutUtf8(entry.text, sizeof record.message - 1);
    const std::string_view time = CutUtf8(entry.time, sizeof record.time - 1);
    std::memcpy(record.message, text.data(), text.size());
    std::memcpy(record.time, time.data(), time.size());
    return record;
}

CLogDialog::CLogDialog(CUser& user, UserSegments* segments, std::stop_token exit, Options options)
    : user_(user), segments_(segments), exit_(std::move(exit)), options_(std::move(options)) {}

// Close stops and joins the hand-over thread before the members it uses are destroyed.
CLogDialog::~CLogDialog() {
    Close();
}

std::string CLogDialog::Title() {
    char title[512];
    std::snprintf(title, sizeof title, "%s_%u", LoadLanguageText("LogDlg", "Text0", "操作日志").c_str(),
                  static_cast<unsigned>(os::CurrentProcessId()));
    return title;
}

std::string CLogDialog::ButtonText(uint32_t id) {
    if (id == kLogCloseButton) {
        return LoadLanguageText("LogDlg", "Text1", "关闭");
    }
    if (id == kLogClearButton) {
        return LoadLanguageText("LogDlg", "Text2", "清空日志");
    }
    return {};
}

std::vector<LogColumn> CLogDialog::Columns() {
    return {{"", 20},
            {LoadLanguageText("LogDlg", "Text3", "消息"), 200},
            {LoadLanguageText("LogDlg", "Text4", "时间"), 160}};
}

LogDialogTexts CLogDialog::Texts() const {
    return {Title(), ButtonText(kLogCloseButton), ButtonText(kLogClearButton), Columns(),
            LoadLanguageText("LogDlg", "ClearFailed", "日志文件无法清空。")};
}

// Any running hand-over is stopped and joined before the rows and the thread are replaced.
void CLogDialog::Fill() {
    Close();
    // The explicit option wins over the stored one, then the value is clamped: -5 gives 0 and 900
    // gives 500.
    const int maxLog =
        std::clamp(options_.maxLog.value_or(CUtility::ReadClientOptions().maxLog), 0, kMaxLogLimit);
    // The newest entries: a long file would otherwise hide every new event behind its first lines.
    std::vector<LogEntry> entries = user_.NewestLogEntries(static_cast<size_t>(maxLog));
    rows_.clear();
    rows_.reserve(entries.size());
    for (const LogEntry& entry : entries) {
        rows_.push_back(
            {entry.type, entry.type != 0 ? kLogImageOther : kLogImageEvent, entry.text, entry.time});
    }
    // Handed over in file order, as they were written.
    std::reverse(entries.begin(), entries.end());
    StartHandOver(std::move(entries));
}

// Close runs first, so no hand-over is running while the file is emptied. The list is refilled
// whether or not the clear worked.
bool CLogDialog::Clear() {
    Close();
    const bool cleared = user_.ClearLog();
    if (!cleared) {
        RAVEL_LOG(Ravel, 2, "CLogDialog::Clear the log file cannot be emptied\n");
    }
    Fill();
    return cleared;
}

void CLogDialog::StartHandOver(std::vector<LogEntry> entries) {
    // Without segments, entries or a live exit token, no thread starts and Busy() stays false.
    if (segments_ == nullptr || entries.empty() || exit_.stop_requested()) {
        return;
    }
    // Set before the thread starts, so Busy() is already true when Fill returns.
    busy_.store(true);
    handOver_ = std::jthread([this, entries = std::move(entries)](const std::stop_token& stop) {
        os::NameCurrentThread("ravel-log-hand");
        HandOver(stop, entries);
        busy_.store(false);
    });
    // The exit token ends the hand-over as Close does.
    exitLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        exit_, [source = handOver_.get_stop_source()]() mutable { source.request_stop(); });
}

// Every entry is written to slot 0 of "LogList" and then announced with a code. A failed write, a
// failed send or a stop ends the hand-over, and the rest of the entries are dropped.
void CLogDialog::HandOver(const std::stop_token& stop, const std::vector<LogEntry>& entries) {
    for (const LogEntry& entry : entries) {
        if (stop.stop_requested()) {
            return;
        }
        // Nobody to wait for unless a desktop side holds the sections.
        const bool holds = options_.desktopHolds && options_.desktopHolds();
        // A zero step means nothing waits for a desktop side.
        const auto step = holds ? options_.uiStep : std::chrono::milliseconds(0);
        if (!segments_->logList.Write(0, ToLogListEntry(entry))) {
            return;
        }
        if (!SendUIMessage(segments_->uiMessage, WM_RAVEL_LOG_ENTRY, stop, step)) {
            return;
        }
        if (options_.uiMessageSent) {
            options_.uiMessageSent(WM_RAVEL_LOG_ENTRY);
        }
    }
}

// The exit link is dropped only after the join, so an exit during the hand-over can still stop it.
void CLogDialog::WaitHandOver() {
    if (handOver_.joinable()) {
        handOver_.join();
    }
    exitLink_.reset();
}

// busy_ is cleared after the join, so Busy() is false once Close returns.
void CLogDialog::Close() {
    handOver_.request_stop();
    WaitHandOver();
    busy_.store(false);
}

}  // namespace ravel
