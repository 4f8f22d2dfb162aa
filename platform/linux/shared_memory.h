// Named shared-memory sections and named semaphores over POSIX shared memory in /dev/shm, with the rule that
// a section's content lives exactly as long as some process holds it open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ravel::os {

// The first part of every section name: $RAVEL_SHM_PREFIX when set and not empty, else "ravel".
std::string ShmPrefix();

// The login session of this process: $RAVEL_SESSION_ID when it holds a number, else the audit session id
// of /proc/self/sessionid, else (unset, 4294967295) the real user id.
unsigned ShmSessionNumber();

// "/<prefix>.g.<base>" (global) or "/<prefix>.s<session>.<base>" (this login session). base is used as
// given; callers lower-case it first.
std::string ShmSectionName(bool global, std::string_view base);

// An open section mapped into this process. While the object lives the process counts as a holder of the
// section; the content is discarded when the last holder closes it or dies.
//
// Lifetime protocol: a companion lock file "/dev/shm/lock.<name>" guards opening and closing (exclusive
// flock, held only during them); every holder keeps a shared flock on the section itself. An opener that
// finds no other holder (an exclusive non-blocking lock succeeds) starts from zero; the last closer removes
// the section and the lock file. A process that dies releases its locks, so nothing stale survives it.
class SharedSection {
  public:
    // Opens the section name ("/..." as from ShmSectionName) of size bytes, read and write, and maps it.
    // create false: only a section that another process holds is opened (a left-over one that nobody holds
    // is removed and counts as missing). create true: a missing section is created with mode (set with
    // fchmod, so the umask does not narrow it); the lock file gets the same mode.
    // underGuard, when given, runs with the mapped view before the guard is let go, so no other opener or
    // closer of the name runs meanwhile (a first opener's initialisation cannot overlap a later opener's).
    // Returns null on failure with *error set to the errno value (ENOENT: missing, EACCES: no permission,
    // EOVERFLOW: the existing section is smaller than size, ETIMEDOUT: the guard stayed busy for 5 s).
    static std::unique_ptr<SharedSection> Open(const std::string& name, size_t size, bool create,
                                               unsigned mode, int* error,
                                               const std::function<void(void* view)>& underGuard = {});

    // Closes as Close() does.
    ~SharedSection();
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    // Unmaps the view and lets go of the section. When this was the last holder, whenLast runs under the
    // guard (before the section is removed) and the section and its lock file are removed. Idempotent.
    void Close(const std::function<void()>& whenLast = {});

    // The mapped view of Size() bytes; valid until Close.
    void* View() const { return view_; }
    size_t Size() const { return size_; }
    // True when another process (or another open object of this one) held the section when it was opened;
    // false when this opener started from zero.
    bool FoundHolder() const { return foundHolder_; }
    // True when this opener created the section file.
    bool Created() const { return created_; }
    // The descriptor of the section (for diagnostics).
    int Handle() const { return fd_; }
    const std::string& Name() const { return name_; }

  private:
    SharedSection() = default;

    std::string name_;
    std::string lockPath_;
    int fd_ = -1;
    int lockFd_ = -1;
    void* view_ = nullptr;
    size_t size_ = 0;
    bool foundHolder_ = false;
    bool created_ = false;
};

// A named counting semaphore ("/dev/shm/sem.<name>"), standing in for a named auto-reset event.
class NamedSemaphore {
  public:
    // Opens an existing semaphore; null when there is none or it cannot be opened.
    static std::unique_ptr<NamedSemaphore> OpenExisting(const std::string& name);
    // Opens the semaphore, creating it (value 0, mode not narrowed by the umask) when missing; null on
    // failure.
    static std::unique_ptr<NamedSemaphore> OpenOrCreate(const std::string& name, unsigned mode);
    // Removes the name (holders keep their handles). Quiet when there is none.
    static void Remove(const std::string& name);

    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Signals: raises the value to 1 unless it is already positive (an event is set or not). False on error.
    bool Signal();
    // Waits until signalled (consuming the signal, as an auto-reset event) or until timeout; true when
    // signalled.
    bool Wait(std::chrono::milliseconds timeout);
    const std::string& Name() const { return name_; }

  private:
    NamedSemaphore(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
    std::string name_;
    void* handle_;
};

}  // namespace ravel::os
