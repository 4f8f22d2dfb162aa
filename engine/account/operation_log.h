// The operation log: the user-visible file of short event lines ("type|text|time") in the state folder,
// appended to while the "isLog" option is on and read back by the log window.
#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

inline constexpr const char* kOperationLogFile = "tarsel.log";
inline constexpr size_t kLogLineMax = 255;  // bytes of a line the reader takes
inline constexpr size_t kLogTextMax = 199;  // bytes of an entry's text (a 200-byte field with terminator)
inline constexpr size_t kLogTimeMax = 29;   // bytes of an entry's time (a 30-byte field with terminator)

// Entry types.
inline constexpr int kLogEvent = 0;    // login, logout, "IP Change"
inline constexpr int kLogWarning = 1;  // a warning of the worker
inline constexpr int kLogFailure = 2;  // a failure, with the message the user was shown

// One entry as read back.
struct LogEntry {
    int type = 0;
    std::string text;  // at most kLogTextMax bytes
    std::string time;  // at most kLogTimeMax bytes, "%Y-%m-%d %H:%M:%S"
};

// The line written for an entry: "%d|%s|%s\n" with the local time of when. The text is kept on one line
// (CR and LF become spaces) and cut to kLogTextMax bytes on a character boundary.
std::string FormatLogLine(int type, std::string_view text, std::time_t when);

// Reads one line: trimmed of blanks, CR and LF, then split at '|' into type (decimal), text and time.
// The time is the part after the last '|' of three or more parts, so a '|' inside a text stays in it.
// Missing parts are left empty (type 0); text and time are cut to their limits.
LogEntry ParseLogLine(std::string_view line);

// The log file and its one reader. All members may be called from any thread; the reader serves one
// caller at a time (Open restarts it).
class OperationLog {
  public:
    explicit OperationLog(std::string path);
    ~OperationLog();
    OperationLog(const OperationLog&) = delete;
    OperationLog& operator=(const OperationLog&) = delete;

    // The file's path (fixed for the object's life).
    const std::string& Path() const { return path_; }

    // Appends one entry stamped with when. A file that cannot be opened loses the entry silently.
    void Append(int type, std::string_view text, std::time_t when);

    // Restarts the reader at the first entry; none when the file is missing or empty.
    std::optional<LogEntry> Open();
    // The next entry; none (and the reader closed) at the end of the file or when no reader is open.
    std::optional<LogEntry> Next();
    // Closes the reader (the next Next gives none).
    void CloseReader();
    // Empties the file (creating it when missing). False when it cannot be written.
    bool Clear();

    // The last maxCount entries of the file, newest first, each read as Open/Next read it (the first
    // kLogLineMax bytes of its line). The file is read backwards from its end in blocks, so the cost follows
    // maxCount, not the file's size. Empty when the file is missing or empty. Leaves the reader alone.
    std::vector<LogEntry> ReadNewest(size_t maxCount);

  private:
    std::optional<LogEntry> ReadEntry_nolock();
    void CloseReader_nolock();

    const std::string path_;
    std::mutex mutex_;  // guards reader_ and orders this process's writes
    std::FILE* reader_ = nullptr;
};

}  // namespace ravel
