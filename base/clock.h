// The steady clock behind every timed wait of the engine, the client and the service: the real one, and a
// clock moved by hand for tests. Code that waits takes a Clock& and waits through StopWaiter
// (base/stop_wait.h), so a test can run hours of waiting in no time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace ravel {

class StopWaiter;

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    Clock() = default;
    virtual ~Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // The current time; it never goes back. Any thread.
    virtual TimePoint Now() const = 0;

    // Sleeps until the clock reaches deadline unless stop is requested first (then returns at once). True
    // when no stop was requested. Any thread.
    bool SleepUntil(const std::stop_token& stop, TimePoint deadline);
    // SleepUntil(stop, Now() + duration); a negative duration does not sleep.
    bool SleepFor(const std::stop_token& stop, Duration duration);

    // now + duration, held at TimePoint::max() instead of overflowing. Pure.
    static TimePoint Later(TimePoint now, Duration duration);

  private:
    friend class StopWaiter;

    // Blocks on wake (held locked) until ready() holds, stop is requested or the clock reaches deadline;
    // ready is called with held locked. Returns ready()'s last value.
    virtual bool BlockUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& held,
                            const std::stop_token& stop, TimePoint deadline,
                            const std::function<bool()>& ready) = 0;
    // A waiter that will wait on this clock (from its construction to its destruction).
    virtual void Attach(StopWaiter& /*waiter*/) {}
    virtual void Detach(StopWaiter& /*waiter*/) {}
};

// The real clock: std::chrono::steady_clock.
class SteadyClock final : public Clock {
  public:
    TimePoint Now() const override;

  private:
    bool BlockUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& held,
                    const std::stop_token& stop, TimePoint deadline,
                    const std::function<bool()>& ready) override;
};

// The process's real clock (one SteadyClock that lives as long as the process). Any thread.
Clock& DefaultClock();

// A clock for tests: its time moves only when the test advances it, and then every wait on it checks its
// deadline again. It must outlive every waiter that uses it.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(TimePoint start = TimePoint());

    TimePoint Now() const override;

    // Moves the time forward by step (a step below zero counts as none) and wakes every waiter on this
    // clock. Not to be called from inside a StopWaiter::Update change. Any thread.
    void Advance(Duration step);

    // The number of threads blocked in a wait on this clock at the moment. Any thread.
    size_t Sleepers() const;
    // Waits, in real time and at most timeout, until at least count threads are blocked in a wait on this
    // clock; a test calls it before Advance so that the waiter has taken its deadline. True when they are.
    bool WaitForSleepers(size_t count, std::chrono::milliseconds timeout) const;

  private:
    bool BlockUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& held,
                    const std::stop_token& stop, TimePoint deadline,
                    const std::function<bool()>& ready) override;
    void Attach(StopWaiter& waiter) override;
    void Detach(StopWaiter& waiter) override;
    void CountSleeper(int change);

    std::atomic<Duration::rep> now_;
    // Lock order: attachedLock_, then a waiter's lock (Advance wakes each waiter while holding it); a
    // waiter's lock, then sleepersLock_.
    std::mutex attachedLock_;
    std::vector<StopWaiter*> attached_;  // guarded by attachedLock_
    mutable std::mutex sleepersLock_;
    mutable std::condition_variable sleepersChanged_;
    size_t sleepers_ = 0;  // guarded by sleepersLock_
};

}  // namespace ravel
