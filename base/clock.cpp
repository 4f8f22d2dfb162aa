// The real steady clock and the clock moved by hand for tests.
#include "base/clock.h"

#include <algorithm>

#include "base/stop_wait.h"

namespace ravel {

bool Clock::SleepUntil(const std::stop_token& stop, TimePoint deadline) {
    StopWaiter waiter(*this);
    // ready never holds, so the wait ends only at the deadline or on stop; the result comes from
    // the token, so a stop that arrives together with the deadline counts as stopped.
    waiter.WaitUntil(stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

bool Clock::SleepFor(const std::stop_token& stop, Duration duration) {
    return SleepUntil(stop, Later(Now(), duration));
}

Clock::TimePoint Clock::Later(TimePoint now, Duration duration) {
    if (duration <= Duration::zero()) {
        return now;
    }
    // Comparing against max - now before adding keeps the sum from overflowing: now at max minus 5
    // ticks plus 10 ticks gives max.
    return duration >= TimePoint::max() - now ? TimePoint::max() : now + duration;
}

Clock::TimePoint SteadyClock::Now() const {
    return std::chrono::steady_clock::now();
}

bool SteadyClock::BlockUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& held,
                             const std::stop_token& stop, TimePoint deadline,
                             const std::function<bool()>& ready) {
    // The stop_token overload of wait_until returns when ready holds, stop is requested or the
    // deadline passes, and yields ready's last value.
    return wake.wait_until(held, stop, deadline, ready);
}

Clock& DefaultClock() {
    static SteadyClock clock;
    return clock;
}

// The time is kept as a tick count in an atomic, so Now reads it without a lock.
ManualClock::ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

Clock::TimePoint ManualClock::Now() const {
    return TimePoint(Duration(now_.load()));
}

void ManualClock::Advance(Duration step) {
    std::lock_guard held(attachedLock_);
    // Later keeps the time from going back (a step of zero or less keeps it) and from overflowing;
    // the store happens under attachedLock_, so a waiter attached during Advance is not missed.
    now_.store(Later(Now(), step).time_since_epoch().count());
    // Each waiter's lock is taken before it is woken, so a waiter that was about to block sees the new time.
    for (StopWaiter* waiter : attached_) {
        waiter->Notify();
    }
}

size_t ManualClock::Sleepers() const {
    std::lock_guard held(sleepersLock_);
    return sleepers_;
}

bool ManualClock::WaitForSleepers(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock held(sleepersLock_);
    return sleepersChanged_.wait_for(held, timeout, [&] { return sleepers_ >= count; });
}

void ManualClock::CountSleeper(int change) {
    {
        std::lock_guard held(sleepersLock_);
        // Only the sign of change counts.
        sleepers_ = change > 0 ? sleepers_ + 1 : sleepers_ - 1;
    }
    // Notified after the lock is released, so WaitForSleepers wakes without meeting a held lock.
    sleepersChanged_.notify_all();
}

bool ManualClock::BlockUntil(std::condition_variable_any& wake, std::unique_lock<std::mutex>& held,
                             const std::stop_token& stop, TimePoint deadline,
                             const std::function<bool()>& ready) {
    CountSleeper(+1);
    // The real deadline plays no part: the wait ends only on stop, or when a wake-up from Advance
    // (or a spurious one) finds ready true or the manual time at or past deadline.
    wake.wait(held, stop, [&] { return ready() || Now() >= deadline; });
    CountSleeper(-1);
    return ready();
}

void ManualClock::Attach(StopWaiter& waiter) {
    std::lock_guard held(attachedLock_);
    attached_.push_back(&waiter);
}

void ManualClock::Detach(StopWaiter& waiter) {
    std::lock_guard held(attachedLock_);
    // Erase-remove drops every entry for waiter.
    attached_.erase(std::remove(attached_.begin(), attached_.end(), &waiter), attached_.end());
}

}  // namespace ravel
