// Named shared-memory sections and named semaphores over POSIX shared memory in /dev/shm, with the rule that
// a section's content lives exactly as long as some process holds it open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

// The first part of every section name: $RAVEL_SHM_PREFIX when set and not empty, else "ravel".
std::string ShmPrefix();

// The login session of this process: $RAVEL_SESSION_ID when it holds a number, else the audit session id
// of /proc/self/sessionid, else (unset, 4294967295) the real user id.
unsigned ShmSessionNumber();

// "/<prefix>.g.<base>" (global) or "/<prefix>.s<session>.<base>" (this login session). base is used as
// given; callers lower-case it first.
std::string ShmSectionName(bool global, std::string_view base);

// One holder of a flock lock as /proc/locks lists it.
struct FlockHolder {
    long long pid = 0;       // as listed: 0 or -1 when the holder cannot be named in this pid namespace
    bool exclusive = false;  // an exclusive (WRITE) lock; else shared
};

// The flock holders (waiters left out) of the file on device devMajor:devMinor with inode, read from text in
// the format of /proc/locks. Only whole lines (ending in a line end) count, a line of another shape is
// skipped, and at most maxHolders are returned: the text is outside input.
std::vector<FlockHolder> ParseFlockHolders(std::string_view text, unsigned devMajor, unsigned devMinor,
                                           unsigned long long inode, size_t maxHolders = 64);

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
    // Trust: no link is followed, and only regular files are used. The lock file must belong to the
    // effective user or to root. A private mode (nothing for group and others, as 0600) also binds an
    // existing section: it must belong to the effective user and have exactly that mode. A file that fails
    // this is refused before anything is read from or written to it, and is left as it is.
    // underGuard, when given, runs with the mapped view before the guard is let go, so no other opener or
    // closer of the name runs meanwhile (a first opener's initialisation cannot overlap a later opener's).
    // Returns null on failure with *error set to the errno value (ENOENT: missing, EACCES: no permission,
    // EPERM: refused by the trust rule, EOVERFLOW: the existing section is smaller than size, ETIMEDOUT: the
    // guard stayed busy for 5 s). For EPERM and ETIMEDOUT, *why (when given) gets one line's text: the file
    // with its owner and mode, or who holds the guard.
    static std::unique_ptr<SharedSection> Open(const std::string& name, size_t size, bool create,
                                               unsigned mode, int* error,
                                               const std::function<void(void* view)>& underGuard = {},
                                               std::string* why = nullptr);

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
    // True when a process other than this one holds the section now (it is listed in /proc/locks with a
    // lock on the section); false when only this process does, or when /proc/locks cannot be read.
    bool HeldByAnotherProcess() const;
    // The number of open objects that hold the section now, of every process (this one's included), as
    // /proc/locks lists them; 0 when that cannot be read.
    size_t HolderCount() const;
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

// Tells a holder of a section that someone opened or closed it: an inotify watch on the file the section
// object holds. Every writer of a section opens it first, so a holder that finds itself the only holder can
// wait here for an opener instead of polling the content. One thread waits at a time.
class SectionOpenWatch {
  public:
    // Null when no watch can be made (no inotify, the watch limit reached, no open section).
    static std::unique_ptr<SectionOpenWatch> Create(const SharedSection& section);
    ~SectionOpenWatch();
    SectionOpenWatch(const SectionOpenWatch&) = delete;
    SectionOpenWatch& operator=(const SectionOpenWatch&) = delete;

    // Drops the events so far without waiting; true when there was one (or events were lost).
    bool Drain();
    // Waits until the section is opened or closed (after the last Drain), stop is requested or timeout has
    // passed. True when an open or close ended the wait.
    bool Wait(const std::stop_token& stop, std::chrono::milliseconds timeout);

  private:
    SectionOpenWatch(int inotifyFd, int stopFd) : inotifyFd_(inotifyFd), stopFd_(stopFd) {}
    int inotifyFd_;
    int stopFd_;  // an eventfd that a stop request makes readable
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
