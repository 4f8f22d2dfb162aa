// Whole-file reads, atomic replacement and the writer's lock on Linux.
#include "platform/linux/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ravel::os {
namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// At most maxBytes from fd, up to its end or its first error.
std::string ReadUpTo(int fd, size_t maxBytes) {
    std::string out;
    char buf[8192];
    while (out.size() < maxBytes) {
        const ssize_t n = read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string out = ReadUpTo(fd, maxBytes);
    close(fd);
    return out;
}

std::optional<std::string> ReadOwnedFile(const std::string& path, size_t maxBytes, std::string* refusal) {
    auto refuse = [refusal](std::string why) -> std::optional<std::string> {
        if (refusal != nullptr) {
            *refusal = std::move(why);
        }
        return std::nullopt;
    };
    // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return refuse(errno == ELOOP ? "a link" : "missing");
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        why = "owner uid " + std::to_string(st.st_uid);
    } else if ((st.st_mode & S_IWOTH) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
        why = mode;
    }
    if (!why.empty()) {
        close(fd);
        return refuse(why);
    }
    std::string out = ReadUpTo(fd, maxBytes);
    close(fd);
    return out;
}

namespace {
std::atomic<uint64_t> g_replaceCount{0};
}  // namespace

bool AtomicReplaceFile(const std::string& path, const std::string& content, unsigned mode,
                       bool keepExistingMode) {
    // A file that exists keeps its mode unless told otherwise; mode is for a new file.
    struct stat existing {};
    if (keepExistingMode && lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }
    std::string tmp = path + ".tmp.XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    ok = ok && WriteAll(fd, content.data(), content.size());
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    const int dirFd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    g_replaceCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

uint64_t AtomicReplaceCount() {
    return g_replaceCount.load(std::memory_order_relaxed);
}

bool AppendToFile(const std::string& path, std::string_view data, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
        if (fd >= 0) {
            fchmod(fd, static_cast<mode_t>(mode));  // creation is narrowed by the umask; widen it back
        }
    }
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, data.data(), data.size());
    return (close(fd) == 0) && ok;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RemoveFile(const std::string& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

namespace {

// flock locks belong to the open file description, so two threads of one process would each get the lock
// on their own descriptors: a mutex per path orders the threads, flock orders the processes. Both waits are
// bounded, so one stuck writer fails the writes of others instead of stopping them for ever.
std::atomic<int64_t> g_lockWaitMs{10000};
std::mutex g_pathLocksLock;
std::map<std::string, std::unique_ptr<std::mutex>> g_pathLocks;  // one per locked path, few in all

thread_local std::string t_lastLockError;

std::mutex& ThreadLockFor(const std::string& lockPath) {
    const std::lock_guard guard(g_pathLocksLock);
    auto& slot = g_pathLocks[lockPath];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

}  // namespace

std::string LastFileLockError() {
    return t_lastLockError;
}

void SetFileLockWait(std::chrono::milliseconds wait) {
    g_lockWaitMs.store(wait.count());
}

FileWriteLock::FileWriteLock(const std::string& path) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_lockWaitMs.load());
    const std::string lockPath = path + ".lock";
    // Polled with try_lock rather than a timed lock: a timed lock's clock wait is invisible to the thread
    // sanitizer, and both waits poll the same way.
    std::mutex& threadLock = ThreadLockFor(lockPath);
    bool acquired = threadLock.try_lock();
    for (auto pause = std::chrono::milliseconds(1); !acquired && Clock::now() < deadline;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        std::this_thread::sleep_for(pause);
        acquired = threadLock.try_lock();
    }
    if (!acquired) {
        Fail("another thread holds " + lockPath);
        return;
    }
    threadLock_ = &threadLock;
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd_ < 0) {
        Fail("cannot open " + lockPath + ": " + std::strerror(errno));
        return;
    }
    fchmod(fd_, 0660);
    auto pause = std::chrono::milliseconds(1);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
            Fail("another process holds " + lockPath);
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void FileWriteLock::Fail(std::string error) {
    error_ = std::move(error);
    t_lastLockError = error_;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    Release();
}

void FileWriteLock::Release() {
    if (threadLock_ != nullptr) {
        threadLock_->unlock();
        threadLock_ = nullptr;
    }
}

FileWriteLock::~FileWriteLock() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
    Release();
}

}  // namespace ravel::os
