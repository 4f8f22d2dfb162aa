// The instance lock over flock(2). Creation and removal follow the section lock files: never O_CREAT on
// an existing file (the sticky /dev/shm refuses that for another user's file), and after locking the file
// must still be the one the path names, since a holder that ended may have removed it meanwhile.
#include "platform/linux/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/shared_memory.h"

namespace ravel::os {
namespace {

// InstanceLockPath appends the section name to this prefix, minus the name's first character.
constexpr const char* kShmDir = "/dev/shm/lock.";
// Used as the creation mode and by fchmod. It is also the exact set of permission bits an existing
// file must have to be locked.
constexpr unsigned kLockMode = 0600;

// Builds text such as "<path>: owner uid 1000, mode 0644". snprintf cuts it to fit the 96-byte
// buffer.
std::string Describe(const std::string& path, const struct stat& st) {
    char text[96];
    std::snprintf(text, sizeof text, ": owner uid %u, mode %04o%s", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777),
                  S_ISREG(st.st_mode) ? "" : ", not a regular file");
    return path + text;
}

// Compares the inode and device of the open descriptor with what the path names now. lstat is
// used, so a link put in its place counts as a different file. The result is false when the path
// is gone.
bool StillNamed(int fd, const std::string& path) {
    struct stat held {};
    struct stat current {};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &current) == 0 && held.st_ino == current.st_ino &&
           held.st_dev == current.st_dev;
}

}  // namespace

// Escaping '%' keeps distinct bases distinct. For example "a/b" becomes "a%2Fb", while a literal
// "a%2Fb" becomes "a%252Fb", so the two cannot collide.
std::string InstanceLockPath(bool global, std::string_view base) {
    std::string escaped;
    for (const char c : base) {
        if (c == '/') {
            escaped += "%2F";
        } else if (c == '%') {
            escaped += "%25";
        } else {
            escaped += c;
        }
    }
    return kShmDir + ShmSectionName(global, escaped).substr(1);
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& path, Result* result,
                                                    std::string* why) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps open from waiting on a FIFO.
    // Read-only access is enough for flock.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // Bounds the retries when other processes keep creating and removing the file.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = open(path.c_str(), kFlags);
        // The file is created only on ENOENT, and with O_EXCL. EEXIST means another process
        // created it in between, so the loop goes round to open that one plainly.
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLockMode);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
            // On failure the new file is unlinked, because a file left with another mode would
            // fail the check below at every later start.
            if (fd >= 0 && fchmod(fd, kLockMode) != 0) {
                const int error = errno;
                unlink(path.c_str());
                close(fd);
                *result = Result::kFailed;
                *why = path + ": " + std::strerror(error);
                return nullptr;
            }
        }
        if (fd < 0) {
            const int error = errno;
            // ELOOP from O_NOFOLLOW means the path names a symbolic link, so the result is
            // kRefused rather than kFailed.
            if (error == ELOOP) {
                *result = Result::kRefused;
                *why = path + ": a symbolic link";
            } else {
                *result = Result::kFailed;
                *why = path + ": " + std::strerror(error);
            }
            return nullptr;
        }
        struct stat st {};
        // The checks are made on the open descriptor, so they apply to the very file that gets
        // locked. If fstat fails, st stays zeroed and Describe reports uid 0, mode 0000.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 07777) != kLockMode) {
            *result = Result::kRefused;
            *why = Describe(path, st) + " (must be the user's own, mode 0600)";
            close(fd);
            return nullptr;
        }
        // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK, giving kHeld. EINTR
        // retries and uses up one attempt.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EINTR) {
                continue;
            }
            *result = error == EWOULDBLOCK ? Result::kHeld : Result::kFailed;
            *why = path + (error == EWOULDBLOCK ? std::string(": held by another process")
                                                : ": " + std::string(std::strerror(error)));
            return nullptr;
        }
        // If a holder unlinked the path between our open and our flock, the lock is on a file no
        // later process can find, so it would not exclude another instance.
        if (StillNamed(fd, path)) {
            *result = Result::kAcquired;
            why->clear();
            return std::unique_ptr<InstanceLock>(new InstanceLock(path, fd));
        }
        close(fd);  // the last holder removed it between our open and our lock: start again
    }
    *result = Result::kFailed;
    *why = path + ": replaced too often while it was being locked";
    return nullptr;
}

InstanceLock::~InstanceLock() {
    // A file that now belongs to a newer holder is left in place. The unlink comes before close,
    // so it happens while the lock is still held.
    if (StillNamed(fd_, path_)) {
        unlink(path_.c_str());
    }
    close(fd_);
}

}  // namespace ravel::os
