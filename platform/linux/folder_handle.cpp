// Files of a folder held open by descriptor: openat, renameat, unlinkat and flock, never through a symlink.
#include "platform/linux/folder_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace ravel::os {
namespace {

FileInfo InfoOf(const struct stat& st) {
    FileInfo info;
    info.directory = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.symlink = S_ISLNK(st.st_mode);
    info.owner = st.st_uid;
    info.mode = st.st_mode & 07777;
    return info;
}

// One entry of the folder: not empty, no '/', not "." or "..".
bool IsEntryName(std::string_view name) {
    // Also refuses an embedded NUL: std::string(name).c_str() would cut the name there and so
    // address a different entry.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// write may take only part of the data, so the loop drops what was written and writes the rest;
// EINTR retries, and any other error returns false.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Setting fd to -1 makes a second call, or a later destructor, a no-op instead of closing a
// descriptor number that may have been reused.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

FolderLock::~FolderLock() {
    CloseFd(fd_);  // closing the only descriptor releases the flock
}

// The source is left at -1 so its destructor does not close the descriptor and release the flock
// this object now holds.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // The lock this object held is released before it takes over the other's descriptor.
        CloseFd(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<FolderHandle> FolderHandle::Open(const std::string& path, int* errorOut,
                                               std::optional<unsigned> createMode) {
    // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP; O_DIRECTORY makes
    // any other non-folder fail with ENOTDIR.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), kFlags);
    bool created = false;
    // EEXIST means another process made the folder between open and mkdir, so it is opened again,
    // but created stays false and its mode is not changed.
    if (fd < 0 && errno == ENOENT && createMode) {
        created = mkdir(path.c_str(), static_cast<mode_t>(*createMode)) == 0;
        if (created || errno == EEXIST) {
            fd = open(path.c_str(), kFlags);
        }
    }
    // errno is that of the last failing call: open, or mkdir when it failed with anything but
    // EEXIST.
    if (fd < 0) {
        if (errorOut != nullptr) {
            *errorOut = errno;
        }
        return std::nullopt;
    }
    // mkdir's mode is narrowed by the umask. Only a folder this process owns is changed: another one
    // may have taken the path between mkdir and open.
    struct stat st {};
    if (created && fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
        fchmod(fd, static_cast<mode_t>(*createMode));
    }
    return FolderHandle(fd, path);
}

FolderHandle::~FolderHandle() {
    CloseFd(fd_);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        CloseFd(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

// On fstat failure every field keeps its default, so the folder reads as not a directory, owner 0,
// mode 0.
FileInfo FolderHandle::Info() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        return {};
    }
    return InfoOf(st);
}

std::optional<FileInfo> FolderHandle::EntryInfo(std::string_view name) const {
    if (!IsEntryName(name)) {
        return std::nullopt;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link describe itself (symlink true) rather than its target.
    if (fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return InfoOf(st);
}

std::optional<std::string> FolderHandle::ReadFile(std::string_view name, size_t maxBytes, FileInfo& info,
                                                  int* errorOut) const {
    auto fail = [errorOut](int error) -> std::optional<std::string> {
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        return std::nullopt;
    };
    if (!IsEntryName(name)) {
        return fail(EINVAL);
    }
    // O_NONBLOCK: a FIFO put in place of the file must not hang the reader.
    int fd = openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        CloseFd(fd);
        return fail(error);
    }
    // info is filled before the kind check, so on EINVAL the caller still learns what kind of
    // file, owner and mode was found.
    info = InfoOf(st);
    if (!info.regular) {
        CloseFd(fd);
        return fail(EINVAL);
    }
    std::string out;
    char buf[4096];
    // Each read asks for at most what is left: maxBytes 10000 reads 4096, 4096, then 1808. A
    // longer file is cut at maxBytes without an error.
    while (out.size() < maxBytes) {
        const ssize_t n = read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            CloseFd(fd);
            return fail(error);
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    CloseFd(fd);
    return out;
}

bool FolderHandle::ReplaceFile(std::string_view name, std::string_view content, unsigned mode) const {
    if (!IsEntryName(name)) {
        return false;
    }
    // One atomic counter for all handles and threads; with the pid it keeps temporary names of
    // threads and processes apart.
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    // Up to 16 names are tried; only EEXIST moves on to the next, any other open error ends the
    // replacement.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = "." + std::string(name) + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
        fd = openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 0700));
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    ok = ok && WriteAll(fd, content);
    ok = ok && fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor never leaks; its own error also
    // counts as failure.
    ok = (close(fd) == 0) && ok;
    // Both names are resolved in the opened folder, so the rename replaces name in one step.
    ok = ok && renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) == 0;
    if (!ok) {
        // Removing the temporary file leaves the folder as it was, with the old file in place.
        unlinkat(fd_, tmp.c_str(), 0);
        return false;
    }
    // The folder's fsync makes the rename durable; its result does not change the return value.
    fsync(fd_);
    return true;
}

bool FolderHandle::RemoveFile(std::string_view name) const {
    if (!IsEntryName(name)) {
        return false;
    }
    // Flag 0 makes unlinkat refuse a folder; ENOENT counts as success because the entry is gone.
    return unlinkat(fd_, std::string(name).c_str(), 0) == 0 || errno == ENOENT;
}

FolderLock FolderHandle::Lock(std::string_view name) const {
    return LockEntry(name, true);
}

FolderLock FolderHandle::TryLock(std::string_view name) const {
    return LockEntry(name, false);
}

FolderLock FolderHandle::LockEntry(std::string_view name, bool wait) const {
    if (!IsEntryName(name)) {
        return FolderLock();
    }
    // The lock file is created if missing and stays after the lock is released; the umask can
    // narrow its 0600 mode.
    const int fd = openat(fd_, std::string(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return FolderLock();
    }
    // Wrapping fd at once means every later return closes it.
    FolderLock lock(fd);
    // EINTR retries the flock; with LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK.
    while (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return FolderLock();  // the moved-from lock closes fd
        }
    }
    return lock;
}

}  // namespace ravel::os
