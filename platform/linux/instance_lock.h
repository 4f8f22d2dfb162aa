// One running process per name: an exclusive flock on a lock file in /dev/shm, held for the process's
// life. The kernel lets go of it when the process ends, however it ends, so nothing stale blocks a start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ravel::os {

// "/dev/shm/lock.<prefix>.g.<base>" (global) or "/dev/shm/lock.<prefix>.s<session>.<base>" (this login
// session): named like the companion lock file of a section called base (see shared_memory.h). base is
// used as given (callers lower-case it); '/' and '%' in it are written as "%2F" and "%25".
std::string InstanceLockPath(bool global, std::string_view base);

class InstanceLock {
  public:
    enum class Result {
        kAcquired,  // this process holds the lock now
        kHeld,      // another process (or another lock object of this one) holds it
        kRefused,   // the file fails the trust rule (see Acquire); left as it is
        kFailed,    // it cannot be created or opened
    };

    // Takes the lock at path without waiting. The file is created with mode 0600 when missing (fchmod, so
    // the umask does not narrow it); an existing one is opened without following a link and without
    // blocking on a FIFO, and must be a regular file of the effective user with mode 0600 before it is
    // locked. Null unless kAcquired; *why gets one line's text for the other results.
    static std::unique_ptr<InstanceLock> Acquire(const std::string& path, Result* result, std::string* why);

    // Removes the file (while still holding the lock, so the next holder finds a fresh one) and lets go.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const std::string& Path() const { return path_; }

  private:
    InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
};

}  // namespace ravel::os
