// The supervisor's timing parameters and the restart schedule.
#include "service/supervisor_timing.h"

#include <algorithm>
#include <cstdint>

namespace ravel::service {

std::optional<SupervisorTimings> ParseSupervisorTimings(std::string_view text) {
    // A text over 512 bytes is refused as a whole, before any item is read.
    if (text.size() > 512) {
        return std::nullopt;
    }
    SupervisorTimings t;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Each pass cuts one item off at the next comma. After the last item the rest is empty, so
        // a trailing comma is accepted, but an empty item such as ",check=5" fails the '=' test
        // below.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const size_t eq = item.find('=');
        // The item needs an '=' followed by 1 to 10 characters. Ten digits stay below 10^10, so
        // the int64 sum cannot overflow before the range check.
        if (eq == std::string_view::npos || eq + 1 == item.size() || item.size() - eq - 1 > 10) {
            return std::nullopt;
        }
        int64_t value = 0;
        for (const char c : item.substr(eq + 1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        // Zero is refused. Leading zeros pass: "check=0005" gives 5 ms.
        if (value < 1 || value > 1000000000) {
            return std::nullopt;
        }
        const std::string_view name = item.substr(0, eq);
        const std::chrono::milliseconds ms(value);
        // A name given twice keeps its last value. An empty or unknown name fails the whole text.
        if (name == "check") {
            t.check = ms;
        } else if (name == "update") {
            t.update = ms;
        } else if (name == "quick") {
            t.quickRun = ms;
        } else if (name == "first") {
            t.firstDelay = ms;
        } else if (name == "max") {
            t.maxDelay = ms;
        } else if (name == "grace") {
            t.stopGrace = ms;
        } else if (name == "updateafter") {
            t.updateAfter = std::chrono::seconds(value);
        } else if (name == "renew") {
            t.updateRenew = std::chrono::seconds(value);
        } else {
            return std::nullopt;
        }
    }
    return t;
}

Clock::TimePoint RestartSchedule::Ended(Clock::TimePoint now) {
    // Worked with the defaults (60 s, 5 s, 300 s): start at 0 and end at 2 s gives a 5 s delay and
    // a restart at 5 s. End again at 6 s gives 10 s and a restart at 15 s, then 20, 40, 80, 160,
    // and 320 capped to 300.
    if (now - lastStart_ >= timings_.quickRun) {
        delay_ = Clock::Duration::zero();
        return now;
    }
    const Clock::Duration first = timings_.firstDelay;
    // A maxDelay below firstDelay is lifted to firstDelay, so the delay stays at the first step.
    const Clock::Duration most = std::max<Clock::Duration>(timings_.maxDelay, first);
    delay_ = delay_ == Clock::Duration::zero() ? first : std::min<Clock::Duration>(delay_ * 2, most);
    return std::max(now, lastStart_ + delay_);
}

Clock::TimePoint RestartSchedule::StartFailed(Clock::TimePoint now) {
    // Counting the failure as a start at now makes the run length zero, so a positive quickRun
    // sends Ended down the doubling branch.
    lastStart_ = now;
    return Ended(now);
}

}  // namespace ravel::service
