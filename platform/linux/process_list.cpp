// The process list on Linux: /proc walked for ids, names and start times, and ending a process found
// there without ever signalling a later one that was given its id.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/linux/files.h"
#include "platform/linux/process.h"
#include "platform/linux/process_identity.h"

namespace ravel::os {
namespace {

constexpr size_t kMaxCmdlineBytes = 4096;

std::string BaseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> ReadExeLink(pid_t pid) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string path(buf, static_cast<size_t>(n));
    // A program replaced or removed while it runs (an update) keeps its name, marked by the kernel.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

std::optional<std::string> ReadArgv0(pid_t pid) {
    const auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", kMaxCmdlineBytes);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::string argv0 = text->substr(0, text->find('\0'));
    if (argv0.empty()) {
        return std::nullopt;
    }
    return argv0;
}

// The name and path a process is listed under; false when it has neither.
bool Identify(pid_t pid, ProcessEntry& entry) {
    entry.pid = pid;
    if (auto exe = ReadExeLink(pid)) {
        entry.path = std::move(*exe);
    } else if (auto argv0 = ReadArgv0(pid)) {
        entry.path = std::move(*argv0);
    } else {
        return false;
    }
    entry.name = BaseName(entry.path);
    return !entry.name.empty();
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
    std::vector<pid_t> pids;
    if (DIR* dir = opendir("/proc")) {
        while (const dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid > 0 && end != nullptr && *end == '\0') {
                pids.push_back(static_cast<pid_t>(pid));
            }
        }
        closedir(dir);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessEntry> out;
    out.reserve(pids.size());
    for (const pid_t pid : pids) {
        ProcessEntry entry;
        if (Identify(pid, entry)) {  // unreadable processes are skipped, never the end of the walk
            out.push_back(std::move(entry));
        }
    }
    return out;
}

std::optional<std::vector<std::string>> ProcessArguments(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", size_t{64} * 1024);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\0', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        args.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::optional<uid_t> ProcessUserId(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/status", size_t{16} * 1024);
    if (!text) {
        return std::nullopt;
    }
    const size_t at = text->find("\nUid:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long uid = std::strtoul(text->c_str() + at + 5, &end, 10);
    if (end == text->c_str() + at + 5) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

pid_t CurrentProcessId() {
    return getpid();
}

pid_t ParentProcessId() {
    return getppid();
}

std::optional<std::string> ProcessExecutablePath(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    return ReadExeLink(pid);
}

bool TerminateProcess(pid_t pid, std::string_view expectName, int graceMs) {
    if (pid <= 0) {
        return false;
    }
    int error = 0;
    const auto pinned = PinnedProcess::Open(pid, &error);
    if (!pinned) {
        if (error == ESRCH) {
            return true;
        }
        if (error != ENOSYS) {
            return false;
        }
        // Kernels before 5.3: plain signals, with the name checked just before each one.
        ProcessEntry now;
        if (!Identify(pid, now)) {
            return true;
        }
        if (!expectName.empty() && now.name != expectName) {
            return false;
        }
        kill(pid, SIGTERM);
        for (int waited = 0; waited < graceMs; waited += 50) {
            if (kill(pid, 0) != 0 || !ProcessStartTime(pid)) {
                return true;
            }
            usleep(50 * 1000);
        }
        kill(pid, SIGKILL);
        return true;
    }
    // The pidfd pins the process: the name check below and the signals address the same one.
    ProcessEntry now;
    if (!Identify(pid, now)) {
        return true;  // gone meanwhile
    }
    if (!expectName.empty() && now.name != expectName) {
        return false;  // the id now names another process: never signalled
    }
    return pinned->Terminate(graceMs);
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", kMaxCmdlineBytes);
    if (!text) {
        return std::nullopt;
    }
    // The command name (field 2) may hold anything, ')' too: the fields after it start at the last ')'.
    const size_t close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size()) {
        return std::nullopt;
    }
    const char state = (*text)[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') {
        return std::nullopt;
    }
    // Field 3 is the state; the start time is field 22.
    size_t at = close + 2;
    for (int field = 3; field < 22; ++field) {
        at = text->find(' ', at);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        ++at;
    }
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(text->c_str() + at, &end, 10);
    if (end == text->c_str() + at) {
        return std::nullopt;
    }
    return ticks;
}

}  // namespace ravel::os
