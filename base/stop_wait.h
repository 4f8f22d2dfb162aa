// Stop-aware waiting: a sleep that a stop request ends at once, and StopWaiter, one interruptible wait for
// "a condition holds, a stop is requested or a deadline passes" on an injectable clock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace ravel {

// Sleeps for duration (real time) unless stop is requested first (then returns at once). True when it
// slept the whole time. With a token that can never be stopped it is a plain sleep. Any thread.
bool SleepUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds duration);

// A condition that threads wait for. The state the condition reads is changed through Update (under the
// waiter's lock), or is atomic and followed by Notify; either way no wake-up is lost. Waits end early on a
// stop request, and their deadlines are read on the clock given at construction, which must outlive the
// waiter. Any thread; the object is shared by reference between the waiting and the notifying threads.
class StopWaiter {
  public:
    explicit StopWaiter(Clock& clock = DefaultClock());
    ~StopWaiter();
    StopWaiter(const StopWaiter&) = delete;
    StopWaiter& operator=(const StopWaiter&) = delete;

    // Waits until ready() holds, stop is requested or the clock reaches deadline, whichever comes first.
    // ready is called with the waiter's lock held and must not block. Returns ready()'s last value: true
    // when the condition holds, false when the wait ended by stop request or deadline.
    template <class Ready>
    bool WaitUntil(const std::stop_token& stop, Clock::TimePoint deadline, Ready&& ready) {
        std::unique_lock held(lock_);
        return clock_.BlockUntil(wake_, held, stop, deadline, std::function<bool()>(std::ref(ready)));
    }
    // WaitUntil with the deadline duration from now.
    template <class Ready>
    bool WaitFor(const std::stop_token& stop, Clock::Duration duration, Ready&& ready) {
        return WaitUntil(stop, Clock::Later(clock_.Now(), duration), std::forward<Ready>(ready));
    }

    // Runs change with the waiter's lock held, then wakes every waiting thread. change must not block or
    // wait on this waiter.
    template <class Change>
    void Update(Change&& change) {
        {
            std::lock_guard held(lock_);
            std::forward<Change>(change)();
        }
        wake_.notify_all();
    }
    // Wakes every waiting thread, so that each checks its condition again.
    void Notify();

    Clock& clock() const { return clock_; }

  private:
    Clock& clock_;
    std::mutex lock_;
    std::condition_variable_any wake_;
};

}  // namespace ravel
