// Pinned processes on Linux: pidfd_open, pidfd_send_signal, poll on the pidfd, and /proc for the identity.
#include "platform/linux/process_identity.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/linux/process.h"

namespace ravel::os {
namespace {

constexpr int kKillWaitMs = 5000;

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int PidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Waits at most ms for the pidfd to become readable (the process has ended).
bool Ended(int pidfd, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (rc > 0) {
            return true;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

std::optional<PinnedProcess> PinnedProcess::Open(pid_t pid, int* errorOut) {
    const int fd = pid > 0 ? PidfdOpen(pid) : -1;
    if (fd < 0) {
        if (errorOut != nullptr) {
            *errorOut = pid > 0 ? errno : ESRCH;
        }
        return std::nullopt;
    }
    return PinnedProcess(pid, fd);
}

PinnedProcess::~PinnedProcess() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
    other.fd_ = -1;
}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        pid_ = other.pid_;
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<ProcessIdentity> PinnedProcess::Identity() const {
    auto startTime = ProcessStartTime(pid_);
    auto executable = ProcessExecutablePath(pid_);
    if (!startTime || !executable) {
        return std::nullopt;
    }
    // Signal 0 through the pidfd: the pinned process still runs, so what /proc showed under its id was
    // its own.
    if (PidfdSignal(fd_, 0) != 0 || Ended(fd_, 0)) {
        return std::nullopt;
    }
    return ProcessIdentity{*startTime, std::move(*executable)};
}

bool PinnedProcess::Terminate(int graceMs) const {
    if (Ended(fd_, 0)) {
        return true;
    }
    if (PidfdSignal(fd_, SIGTERM) != 0) {
        return errno == ESRCH;
    }
    if (Ended(fd_, graceMs)) {
        return true;
    }
    if (PidfdSignal(fd_, SIGKILL) != 0) {
        return errno == ESRCH;
    }
    return Ended(fd_, kKillWaitMs);
}

uid_t EffectiveUserId() {
    return geteuid();
}

}  // namespace ravel::os
