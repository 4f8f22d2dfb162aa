// Process handles on Linux: children held by pid and pidfd (wait, end), watches on other processes,
// termination requests through a signalfd, and waits for readable descriptors.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/linux/process.h"
#include "platform/linux/process_internal.h"

namespace ravel::os {
namespace {

// Maps a waitpid status to a shell-style code. A normal exit gives its status (0 to 255), death by
// a signal gives 128 plus the signal number (SIGKILL, 9, gives 137), and any other status gives
// -1.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    // Builds without the syscall number fail with ENOSYS, which callers treat as "no pidfds" and
    // fall back to plain pid signals.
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

bool WaitReadable(int fd, int ms) {
    // The deadline is fixed once, so each EINTR retry polls only for the time left. A negative ms
    // is clamped here only to build a deadline; the loop waits without limit in that case.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        int wait = -1;  // a negative ms: without limit
        if (ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // With ms 100 and 30 ms gone before an interrupt, the next poll waits 70 ms. A
            // deadline already past gives 0, a single non-blocking check.
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, wait);
        if (rc > 0) {
            return true;
        }
        // A timeout and any error other than EINTR both give false, so callers cannot tell them
        // apart.
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

ProcessHandle::~ProcessHandle() {
    Close();
}

// The moved-from handle gets -1 ids, so its Close neither reaps the child nor closes the pidfd it
// gave away.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), exitCode_(other.exitCode_) {
    other.pid_ = -1;
    other.pidfd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        // This handle's own child and descriptor are released before it takes over the other's.
        Close();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        exitCode_ = other.exitCode_;
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    return *this;
}

void ProcessHandle::Close() {
    // Only a child not yet reaped is polled, and the wait is non-blocking, so destruction never
    // waits for a running child.
    if (pid_ > 0 && exitCode_ < 0) {
        (void)ExitCodeNow();  // reaps a child that has ended; one still running goes on
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
    pid_ = -1;
    pidfd_ = -1;
}

// Blocks until the child ends. The code is cached in exitCode_ because a pid can be reaped only
// once; later Wait, ExitCodeNow and Terminate calls return it.
int ProcessHandle::Wait() {
    if (exitCode_ >= 0) {
        return exitCode_;
    }
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    pid_t got = -1;
    do {
        got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Any other result, such as ECHILD when the child was reaped elsewhere, gives -1 and leaves
    // exitCode_ unset.
    if (got != pid_) {
        return -1;
    }
    exitCode_ = ExitCodeOf(status);
    return exitCode_;
}

int ProcessHandle::ExitCodeNow() {
    if (exitCode_ >= 0) {
        return exitCode_;
    }
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0) {
        return kStillActive;
    }
    if (got != pid_) {
        return -1;
    }
    exitCode_ = ExitCodeOf(status);
    return exitCode_;
}

int ProcessHandle::Terminate(int graceMs) {
    if (exitCode_ >= 0) {
        return exitCode_;
    }
    if (pid_ <= 0) {
        return -1;
    }
    // A child that has already ended is reaped here and its code returned without any signal.
    if (const int now = ExitCodeNow(); now != kStillActive) {
        return now;
    }
    // The child is not reaped yet, so its id cannot name another process: plain signals are safe too.
    auto signal = [this](int sig) {
        // The pidfd is tried first; kill is used when there is no pidfd or pidfd_send_signal fails
        // (ENOSYS, for example).
        if (pidfd_ < 0 || PidfdSignal(pidfd_, sig) != 0) {
            kill(pid_, sig);
        }
    };
    signal(SIGTERM);
    bool ended = false;
    // With a pidfd, readability marks the end without reaping it. Without one, ExitCodeNow is
    // polled every 10 ms until graceMs has passed, and it reaps the child on the way.
    if (pidfd_ >= 0) {
        ended = WaitReadable(pidfd_, graceMs);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        while (!(ended = ExitCodeNow() != kStillActive) && std::chrono::steady_clock::now() < deadline) {
            usleep(10 * 1000);
        }
    }
    if (!ended) {
        signal(SIGKILL);
    }
    // Reaps the child. After SIGKILL this blocks until the child is gone; otherwise it returns at
    // once, or returns the cached code.
    return Wait();
}

bool ProcessHandle::RequestEnd() {
    // Returns false for a reaped or empty handle. It does not wait: true only means one path
    // accepted SIGTERM.
    if (exitCode_ >= 0 || pid_ <= 0) {
        return false;
    }
    // Not reaped yet, so the id cannot name another process.
    return (pidfd_ >= 0 && PidfdSignal(pidfd_, SIGTERM) == 0) || kill(pid_, SIGTERM) == 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // Release empties the other object first, so Reset closes only this object's old
        // descriptor.
        Reset(other.Release());
    }
    return *this;
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    // Resetting to the descriptor already held keeps it open instead of closing what it is about
    // to hold.
    if (fd_ >= 0 && fd_ != fd) {
        close(fd_);
    }
    fd_ = fd;
}

std::optional<ProcessWatch> ProcessWatch::Open(pid_t pid, int* errorOut) {
    // A non-positive pid never reaches pidfd_open and is reported as ESRCH.
    const int fd = pid > 0 ? PidfdOpen(pid) : -1;
    if (fd < 0) {
        if (errorOut != nullptr) {
            *errorOut = pid > 0 ? errno : ESRCH;
        }
        return std::nullopt;
    }
    return ProcessWatch(UniqueFd(fd));
}

bool ProcessWatch::Ended() const {
    // A zero timeout makes this a non-blocking check of whether the watched process has ended.
    return WaitReadable(fd_.Get(), 0);
}

std::optional<TerminationSignals> TerminationSignals::Open(int* errorOut) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The signals are blocked first so they stay pending for the signalfd instead of taking their
    // default action. pthread_sigmask returns its error rather than setting errno.
    const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SFD_NONBLOCK, Take returns 0 instead of blocking when no signal is pending.
    const int fd = error == 0 ? signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
    if (fd < 0) {
        if (errorOut != nullptr) {
            *errorOut = error != 0 ? error : errno;
        }
        return std::nullopt;
    }
    return TerminationSignals(UniqueFd(fd));
}

int TakeSignalFromFd(int fd) {
    signalfd_siginfo info{};
    ssize_t n = 0;
    do {
        n = read(fd, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    // Anything but a full record (nothing pending, a short read, an error) gives 0, which is no
    // signal number.
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

int TerminationSignals::Take() {
    return TakeSignalFromFd(fd_.Get());
}

int WaitForReadable(std::span<const int> fds, int timeoutMs) {
    // The fixed stack array takes 16 entries; more descriptors are refused with -2.
    constexpr size_t kMaxFds = 16;
    if (fds.size() > kMaxFds) {
        return -2;
    }
    pollfd polls[kMaxFds] = {};
    for (size_t i = 0; i < fds.size(); ++i) {
        polls[i] = pollfd{fds[i], POLLIN, 0};  // a negative descriptor is ignored by poll
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int rc = poll(polls, static_cast<nfds_t>(fds.size()), wait);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            return -2;
        }
        // Returns -1 on timeout, -2 on error, otherwise the index of the first ready descriptor in
        // span order. For fds {5, 7} with only 7 readable, the result is 1.
        if (rc == 0) {
            return -1;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // Hangup and error count as ready, so a closed pipe wakes the caller to read
            // end-of-file.
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                return static_cast<int>(i);
            }
        }
        return -2;  // only POLLNVAL: a descriptor that is not open
    }
}

}  // namespace ravel::os
