// One thread's event loop over descriptors (epoll), with the timers (timerfd) and signals (signalfd) it
// waits for, and the readiness notice to a supervising service manager (sd_notify).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/process.h"

namespace ravel::os {

// Signal numbers the service loop names, so that code above this layer needs no signal header.
enum class LoopSignal : int { kTerminate = 15, kInterrupt = 2, kQuit = 3, kHangUp = 1, kChild = 17 };

// Blocks signals in the calling thread; threads started afterwards inherit the mask. Call it before any
// thread starts, so that a signal is only ever taken from a SignalQueue. False on failure.
bool BlockSignals(std::initializer_list<LoopSignal> signals);

// A signalfd on signals that the caller has blocked (BlockSignals). Move-only.
class SignalQueue {
  public:
    // Empty optional on failure (errorOut: the errno value).
    static std::optional<SignalQueue> Open(std::initializer_list<LoopSignal> signals,
                                           int* errorOut = nullptr);
    int Fd() const { return fd_.Get(); }
    // Takes one pending signal off the queue: its number, or 0 when none is pending. Never blocks.
    int Take();

  private:
    explicit SignalQueue(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// A monotonic timer (timerfd), readable once it has expired. Move-only.
class IntervalTimer {
  public:
    static std::optional<IntervalTimer> Open(int* errorOut = nullptr);
    int Fd() const { return fd_.Get(); }
    // Expires after firstMs, then every intervalMs (0: once). False on failure.
    bool Arm(int64_t firstMs, int64_t intervalMs);
    // Stops the timer; a pending expiry is dropped. False on failure.
    bool Disarm();
    // The expiries since the last call (0 when none). Never blocks.
    uint64_t Take();

  private:
    explicit IntervalTimer(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// An epoll set: descriptors registered with a token, waited for together. Owned by one thread. Move-only.
class EventLoop {
  public:
    static std::optional<EventLoop> Open(int* errorOut = nullptr);
    // The epoll descriptor itself: readable while a watched descriptor is (so another loop can wait on it).
    int Fd() const { return fd_.Get(); }
    // Watches fd for readability (level-triggered), reporting token. False on failure.
    bool Add(int fd, uint64_t token);
    // Stops watching fd (before it is closed).
    void Remove(int fd);
    // Waits at most timeoutMs (negative: without limit) and fills ready with the tokens of the ready
    // descriptors. Returns their number, 0 when the time ran out, -1 on failure. An interrupted wait
    // returns 0.
    int Wait(std::vector<uint64_t>& ready, int timeoutMs);

  private:
    explicit EventLoop(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// True when a service manager asked to be told about this process's state (NOTIFY_SOCKET is set).
bool NotifySocketGiven();

// Sends one state text ("READY=1", "STATUS=...", "STOPPING=1", lines joined by '\n') to the service
// manager through sd_notify. True when it was sent; false without a manager or on failure.
bool NotifyServiceManager(std::string_view state);

}  // namespace ravel::os
