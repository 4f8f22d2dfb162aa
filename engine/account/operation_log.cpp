// The operation log file: formatting, appending, reading back and clearing.
#include "engine/account/operation_log.h"

#include <sys/types.h>

#include <algorithm>
#include <memory>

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

namespace {

// Block size of the backward read.
constexpr off_t kBackwardBlock = off_t{64} * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads size bytes at offset into out (fewer at the end of the file).
bool ReadAt(std::FILE* f, off_t offset, size_t size, std::string& out) {
    out.resize(size);
    if (fseeko(f, offset, SEEK_SET) != 0) {
        return false;
    }
    out.resize(std::fread(out.data(), 1, size, f));
    return true;
}

}  // namespace

std::vector<LogEntry> OperationLog::ReadNewest(size_t maxCount) {
    std::vector<LogEntry> entries;
    if (maxCount == 0) {
        return entries;
    }
    std::lock_guard guard(mutex_);
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path_.c_str(), "re"));
    if (!file || fseeko(file.get(), 0, SEEK_END) != 0) {
        return entries;
    }
    const off_t size = ftello(file.get());
    if (size <= 0) {
        return entries;
    }
    // A line is taken as the forward reader takes it: its first kLogLineMax bytes and one more, so the cut
    // can tell a split character.
    std::string head;
    auto emit = [&](off_t begin, off_t end, const std::string& block, off_t blockStart) {
        const size_t want = static_cast<size_t>(std::min<off_t>(end - begin, kLogLineMax + 1));
        if (begin >= blockStart &&
            begin - blockStart + static_cast<off_t>(want) <= static_cast<off_t>(block.size())) {
            head.assign(block, static_cast<size_t>(begin - blockStart), want);
        } else if (!ReadAt(file.get(), begin, want, head)) {
            head.clear();
        }
        entries.push_back(ParseLogLine(CutUtf8(head, kLogLineMax)));
    };

    // Lines end at '\n'; the newline that ends the file ends the last line and starts none.
    off_t lineEnd = size;
    std::string block;
    for (off_t pos = size; pos > 0 && entries.size() < maxCount;) {
        const off_t blockStart = std::max<off_t>(0, pos - kBackwardBlock);
        if (!ReadAt(file.get(), blockStart, static_cast<size_t>(pos - blockStart), block) ||
            block.size() != static_cast<size_t>(pos - blockStart)) {
            break;  // the file shrank meanwhile (a clear): what was read so far stands
        }
        for (off_t i = pos - 1; i >= blockStart && entries.size() < maxCount; --i) {
            if (block[static_cast<size_t>(i - blockStart)] != '\n') {
                continue;
            }
            if (i != size - 1) {
                emit(i + 1, lineEnd, block, blockStart);
            }
            lineEnd = i;
        }
        pos = blockStart;
        if (pos == 0 && entries.size() < maxCount) {
            emit(0, lineEnd, block, 0);
        }
    }
    return entries;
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
