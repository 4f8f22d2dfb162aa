// The operation log file: formatting, appending, reading back and clearing.
#include "engine/account/operation_log.h"

#include "base/text_util.h"
#include "platform/linux/files.h"

namespace ravel {

std::string FormatLogLine(int type, std::string_view text, std::time_t when) {
    std::string line = std::to_string(type);
    line += '|';
    for (const char c : CutUtf8(text, kLogTextMax)) {
        line += (c == '\r' || c == '\n') ? ' ' : c;
    }
    line += '|';
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&when, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    line += stamp;
    line += '\n';
    return line;
}

LogEntry ParseLogLine(std::string_view line) {
    LogEntry entry;
    line = TrimSpaces(line);
    if (line.empty()) {
        return entry;
    }
    const size_t first = line.find('|');
    entry.type = static_cast<int>(AtoI(line.substr(0, first)));
    if (first == std::string_view::npos) {
        return entry;
    }
    const size_t last = line.rfind('|');
    std::string_view text = line.substr(first + 1);
    if (last != first) {
        text = line.substr(first + 1, last - first - 1);
        entry.time = std::string(CutUtf8(line.substr(last + 1), kLogTimeMax));
    }
    entry.text = std::string(CutUtf8(text, kLogTextMax));
    return entry;
}

OperationLog::OperationLog(std::string path) : path_(std::move(path)) {}

OperationLog::~OperationLog() {
    std::lock_guard guard(mutex_);
    CloseReader_nolock();
}

void OperationLog::Append(int type, std::string_view text, std::time_t when) {
    const std::string line = FormatLogLine(type, text, when);
    std::lock_guard guard(mutex_);
    // One write of the whole line, so lines of clients sharing the file do not interleave.
    os::AppendToFile(path_, line);
}

std::optional<LogEntry> OperationLog::Open() {
    std::lock_guard guard(mutex_);
    CloseReader_nolock();
    reader_ = std::fopen(path_.c_str(), "re");
    return ReadEntry_nolock();
}

std::optional<LogEntry> OperationLog::Next() {
    std::lock_guard guard(mutex_);
    return ReadEntry_nolock();
}

void OperationLog::CloseReader() {
    std::lock_guard guard(mutex_);
    CloseReader_nolock();
}

bool OperationLog::Clear() {
    std::lock_guard guard(mutex_);
    return os::AtomicReplaceFile(path_, std::string());
}

std::optional<LogEntry> OperationLog::ReadEntry_nolock() {
    if (reader_ == nullptr) {
        return std::nullopt;
    }
    // Keep one byte beyond the limit, so the cut below can tell whether it splits a character; the
    // rest of an over-long line is skipped, so it does not come back as further entries.
    std::string line;
    int c = std::fgetc(reader_);
    if (c == EOF) {
        CloseReader_nolock();
        return std::nullopt;
    }
    for (; c != EOF && c != '\n'; c = std::fgetc(reader_)) {
        if (line.size() <= kLogLineMax) {
            line += static_cast<char>(c);
        }
    }
    return ParseLogLine(CutUtf8(line, kLogLineMax));
}

void OperationLog::CloseReader_nolock() {
    if (reader_ != nullptr) {
        std::fclose(reader_);
        reader_ = nullptr;
    }
}

}  // namespace ravel
