// Pinned processes on Linux: pidfd_open, pidfd_send_signal, poll on the pidfd, and /proc for the identity.
#include "platform/linux/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/process.h"
#include "platform/linux/process_internal.h"

namespace ravel::os {
namespace {

// How long Terminate waits after SIGKILL before reporting that the process did not end.
constexpr int kKillWaitMs = 5000;

}  // namespace

std::optional<PinnedProcess> PinnedProcess::Open(pid_t pid, int* errorOut) {
    const int fd = pid > 0 ? PidfdOpen(pid) : -1;
    if (fd < 0) {
        if (errorOut != nullptr) {
            *errorOut = pid > 0 ? errno : ESRCH;
        }
        return std::nullopt;
    }
    // The pid is kept only for the /proc reads in Identity; signals go through the pidfd.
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
    // /proc is read by pid first; the check below then confirms that the pid still named the
    // pinned process.
    auto startTime = ProcessStartTime(pid_);
    auto executable = ProcessExecutablePath(pid_);
    if (!startTime || !executable) {
        return std::nullopt;
    }
    // Signal 0 through the pidfd: the pinned process still runs, so what /proc showed under its id was
    // its own.
    if (PidfdSignal(fd_, 0) != 0 || WaitReadable(fd_, 0)) {
        return std::nullopt;
    }
    return ProcessIdentity{*startTime, std::move(*executable)};
}

bool PinnedProcess::Terminate(int graceMs) const {
    // A process that has already ended gives true without any signal.
    if (WaitReadable(fd_, 0)) {
        return true;
    }
    if (PidfdSignal(fd_, SIGTERM) != 0) {
        // ESRCH means it ended between the check and the signal, which still counts as success;
        // any other error gives false.
        return errno == ESRCH;
    }
    if (WaitReadable(fd_, graceMs)) {
        return true;
    }
    if (PidfdSignal(fd_, SIGKILL) != 0) {
        return errno == ESRCH;
    }
    // True only when the process ends within 5000 ms of SIGKILL.
    return WaitReadable(fd_, kKillWaitMs);
}

uid_t EffectiveUserId() {
    return geteuid();
}

}  // namespace ravel::os
