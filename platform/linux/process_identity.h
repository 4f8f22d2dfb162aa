// A process held by a pidfd: what identifies it (start time, executable) read while it is held, and
// signals that reach that process only, never a later one that was given its id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ravel::os {

// What tells one process from any other that had or will have its id.
struct ProcessIdentity {
    unsigned long long startTime = 0;  // clock ticks since boot (see ProcessStartTime)
    std::string executable;            // full path of the executable, a " (deleted)" mark dropped
};

// One process, pinned by a pidfd for as long as the object lives. Move-only; any thread.
class PinnedProcess {
  public:
    // Pins the process that has the id pid now. Empty optional, with the errno value in errorOut, when
    // there is none (ESRCH) or the kernel offers no pidfd (ENOSYS).
    static std::optional<PinnedProcess> Open(pid_t pid, int* errorOut = nullptr);

    ~PinnedProcess();
    PinnedProcess(PinnedProcess&& other) noexcept;
    PinnedProcess& operator=(PinnedProcess&& other) noexcept;
    PinnedProcess(const PinnedProcess&) = delete;
    PinnedProcess& operator=(const PinnedProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // The pinned process's identity from /proc, confirmed to be its own: it was still running after the
    // read, so the id could not have passed to another process meanwhile. Empty optional when it has
    // ended (a zombie too) or cannot be read (another user's process without root).
    std::optional<ProcessIdentity> Identity() const;
    // Ends the pinned process: SIGTERM, then SIGKILL when it has not ended within graceMs. True when it
    // has ended (or had already); false when it could not be signalled or did not end.
    bool Terminate(int graceMs) const;

  private:
    PinnedProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    pid_t pid_ = -1;
    int fd_ = -1;
};

// The effective user id of this process.
uid_t EffectiveUserId();

}  // namespace ravel::os
