// The supervisor's intervals (parameters, so tests shorten them) and the restart schedule of one client.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace ravel::service {

struct SupervisorTimings {
    std::chrono::milliseconds check{5000};           // timer 1: the client check
    std::chrono::milliseconds update{3600 * 1000};   // timer 2: the update check
    std::chrono::milliseconds quickRun{60 * 1000};   // a client that ran this long restarts at once
    std::chrono::milliseconds firstDelay{5000};      // else at least this long after its last start ...
    std::chrono::milliseconds maxDelay{300 * 1000};  // ... doubling on each quick end up to this
    std::chrono::milliseconds stopGrace{5000};       // SIGTERM to SIGKILL at the stop
    std::chrono::seconds updateAfter{3600};          // the update runs once more than this has passed ...
    std::chrono::seconds updateRenew{86400};         // ... and again after the base renews at this age
};

// Timings from text "name=ms,name=ms,..." (names check, update, quick, first, max, grace, updateafter,
// renew; the last two in seconds), over the defaults. At most 512 bytes, each value 1 to 10^9. Empty
// optional for any other text. The service takes it from RAVEL_SERVICE_TIMINGS (tests).
std::optional<SupervisorTimings> ParseSupervisorTimings(std::string_view text);

// When a client may start again. Pure; one per slot, owned by the service thread.
class RestartSchedule {
  public:
    explicit RestartSchedule(const SupervisorTimings& timings) : timings_(timings) {}

    // A client started at now.
    void Started(Clock::TimePoint now) { lastStart_ = now; }
    // The client ended at now: the earliest time of its next start. At once when it ran quickRun or
    // longer (the delay starts over); else firstDelay after its last start, doubling on each
    // consecutive quick end up to maxDelay.
    Clock::TimePoint Ended(Clock::TimePoint now);
    // A start failed at now: retried on the same schedule as a client that ended at once.
    Clock::TimePoint StartFailed(Clock::TimePoint now);
    // The delay the last quick end set (zero after a long run).
    Clock::Duration Delay() const { return delay_; }

  private:
    SupervisorTimings timings_;
    Clock::TimePoint lastStart_{};
    Clock::Duration delay_{};
};

}  // namespace ravel::service
