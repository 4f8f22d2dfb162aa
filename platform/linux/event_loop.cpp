// The event loop's OS parts: epoll, timerfd, signalfd and sd_notify.
#include "platform/linux/event_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace ravel::os {
namespace {

// Ties the enum's values to this platform's signal numbers, so the casts in SetOf and the numbers
// Take returns match exactly.
static_assert(static_cast<int>(LoopSignal::kTerminate) == SIGTERM);
static_assert(static_cast<int>(LoopSignal::kInterrupt) == SIGINT);
static_assert(static_cast<int>(LoopSignal::kQuit) == SIGQUIT);
static_assert(static_cast<int>(LoopSignal::kHangUp) == SIGHUP);
static_assert(static_cast<int>(LoopSignal::kChild) == SIGCHLD);

sigset_t SetOf(std::initializer_list<LoopSignal> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const auto sig : signals) {
        sigaddset(&set, static_cast<int>(sig));
    }
    return set;
}

void SetError(int* errorOut, int value) {
    if (errorOut != nullptr) {
        *errorOut = value;
    }
}

}  // namespace

bool BlockSignals(std::initializer_list<LoopSignal> signals) {
    const sigset_t set = SetOf(signals);
    // Changes only the calling thread's mask; threads already running keep theirs.
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

std::optional<SignalQueue> SignalQueue::Open(std::initializer_list<LoopSignal> signals, int* errorOut) {
    const sigset_t set = SetOf(signals);
    // Non-blocking, so Take returns 0 at once when no signal is pending.
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        SetError(errorOut, errno);
        return std::nullopt;
    }
    return SignalQueue(UniqueFd(fd));
}

int SignalQueue::Take() {
    return TakeSignalFromFd(fd_.Get());
}

std::optional<IntervalTimer> IntervalTimer::Open(int* errorOut) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        SetError(errorOut, errno);
        return std::nullopt;
    }
    return IntervalTimer(UniqueFd(fd));
}

bool IntervalTimer::Arm(int64_t firstMs, int64_t intervalMs) {
    // Example: 1500 ms becomes {1 s, 500000000 ns}.
    auto toTimespec = [](int64_t ms) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ms / 1000);
        ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
        return ts;
    };
    itimerspec value{};
    // firstMs of zero or less becomes 1 ms, because an all-zero it_value would disarm instead of
    // firing.
    value.it_value = toTimespec(firstMs > 0 ? firstMs : 1);  // zero would disarm
    // A negative interval is treated as 0, making the timer one-shot.
    value.it_interval = toTimespec(intervalMs > 0 ? intervalMs : 0);
    return timerfd_settime(fd_.Get(), 0, &value, nullptr) == 0;
}

bool IntervalTimer::Disarm() {
    const itimerspec value{};
    const bool ok = timerfd_settime(fd_.Get(), 0, &value, nullptr) == 0;
    // Drains an expiry counted before the disarm so the descriptor stops reading as ready.
    Take();
    return ok;
}

uint64_t IntervalTimer::Take() {
    uint64_t count = 0;
    ssize_t n = 0;
    do {
        // The read yields the expiry count; on an unexpired non-blocking timer it fails with
        // EAGAIN and 0 is returned.
        n = read(fd_.Get(), &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof count) ? count : 0;
}

std::optional<EventLoop> EventLoop::Open(int* errorOut) {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        SetError(errorOut, errno);
        return std::nullopt;
    }
    return EventLoop(UniqueFd(fd));
}

bool EventLoop::Add(int fd, uint64_t token) {
    epoll_event ev{};
    // Level-triggered EPOLLIN only: a descriptor stays reported on every Wait until its data is
    // consumed.
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    // A negative fd is refused without a system call.
    return fd >= 0 && epoll_ctl(fd_.Get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::Remove(int fd) {
    if (fd >= 0) {
        // Failures are ignored, including an fd that was never added.
        epoll_ctl(fd_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

int EventLoop::Wait(std::vector<uint64_t>& ready, int timeoutMs) {
    ready.clear();
    // At most 16 tokens per call; further ready descriptors stay ready and come back on the next
    // Wait.
    epoll_event events[16];
    const int n = epoll_wait(fd_.Get(), events, 16, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0) {
        // EINTR is reported as a time-out with ready empty; any other error gives -1.
        return errno == EINTR ? 0 : -1;
    }
    for (int i = 0; i < n; ++i) {
        ready.push_back(events[i].data.u64);
    }
    return n;
}

bool NotifySocketGiven() {
    const char* env = std::getenv("NOTIFY_SOCKET");
    return env != nullptr && *env != '\0';
}

bool NotifyServiceManager(std::string_view state) {
    if (!NotifySocketGiven()) {
        return false;
    }
    // Copied so that sd_notify gets a NUL-terminated text.
    const std::string text(state);
    // sd_notify gives a positive value only when the message was sent, 0 without a socket and a
    // negative value on error.
    return sd_notify(0, text.c_str()) > 0;
}

}  // namespace ravel::os
