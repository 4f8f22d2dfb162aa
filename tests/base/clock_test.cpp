// The clocks: the real one moves by itself, the manual one only when advanced, and advancing it wakes
// exactly the waits whose deadlines it reaches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/stop_wait.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;

constexpr auto kRealLimit = 10s;  // how long a test waits in real time for a thread that should be waiting

TEST(ClockTest, LaterIsHeldAtTheLatestTimePoint) {
    const TimePoint now(1h);
    EXPECT_EQ(Clock::Later(now, 5min), now + 5min);
    EXPECT_EQ(Clock::Later(now, -5min), now);
    EXPECT_EQ(Clock::Later(now, Clock::Duration::max()), TimePoint::max());
    EXPECT_EQ(Clock::Later(TimePoint::max(), 1ns), TimePoint::max());
}

TEST(ClockTest, TheRealClockMovesAndSleeps) {
    Clock& clock = DefaultClock();
    const TimePoint start = clock.Now();
    EXPECT_TRUE(clock.SleepFor({}, 20ms));
    EXPECT_GE(clock.Now() - start, 20ms);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(clock.SleepFor(stopped.get_token(), 1h));
}

TEST(ManualClockTest, TimeMovesOnlyWhenAdvanced) {
    ManualClock clock(TimePoint(10s));
    EXPECT_EQ(clock.Now(), TimePoint(10s));
    clock.Advance(5s);
    EXPECT_EQ(clock.Now(), TimePoint(15s));
    clock.Advance(-5s);  // never back
    EXPECT_EQ(clock.Now(), TimePoint(15s));
    EXPECT_EQ(clock.Sleepers(), 0u);
    // A sleep that is already due, or stopped, returns without anyone advancing the clock.
    EXPECT_TRUE(clock.SleepUntil({}, TimePoint(15s)));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(clock.SleepFor(stopped.get_token(), 1h));
}

TEST(ManualClockTest, ASleepEndsWhenTheClockReachesItsDeadline) {
    ManualClock clock;
    std::atomic<bool> done{false};
    TimePoint woke;
    std::jthread sleeper([&] {
        EXPECT_TRUE(clock.SleepFor({}, 10min));
        woke = clock.Now();
        done.store(true);
    });
    ASSERT_TRUE(clock.WaitForSleepers(1, kRealLimit));
    clock.Advance(9min);
    ASSERT_TRUE(clock.WaitForSleepers(1, kRealLimit));
    EXPECT_FALSE(done.load());
    clock.Advance(1min);
    sleeper.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(woke, TimePoint(10min));
    EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ManualClockTest, AdvancingWakesOnlyTheWaitsThatAreDue) {
    ManualClock clock;
    std::vector<std::jthread> sleepers;
    std::atomic<int> ended{0};
    for (const auto minutes : {1min, 2min, 3min}) {
        sleepers.emplace_back([&clock, &ended, minutes] {
            clock.SleepUntil({}, TimePoint(minutes));
            ++ended;
        });
    }
    ASSERT_TRUE(clock.WaitForSleepers(3, kRealLimit));
    clock.Advance(1min);
    sleepers[0].join();
    EXPECT_EQ(clock.Sleepers(), 2u);  // the other two still wait
    EXPECT_EQ(ended.load(), 1);
    clock.Advance(5min);  // one step past both
    sleepers[1].join();
    sleepers[2].join();
    EXPECT_EQ(ended.load(), 3);
}

TEST(ManualClockTest, AStopWaiterEndsOnItsConditionItsStopOrItsDeadline) {
    ManualClock clock;
    StopWaiter waiter(clock);
    bool ready = false;  // guarded by the waiter's lock

    enum class End { Condition, Stop, Deadline };
    const struct {
        const char* label;
        End end;
        bool expected;
    } cases[] = {
        {"condition", End::Condition, true}, {"stop", End::Stop, false}, {"deadline", End::Deadline, false}};
    // Each case: a thread waits with a one-minute deadline; the main thread ends the wait its own way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        waiter.Update([&] { ready = false; });
        std::stop_source source;
        bool result = !c.expected;
        std::jthread thread(
            [&] { result = waiter.WaitFor(source.get_token(), 1min, [&] { return ready; }); });
        ASSERT_TRUE(clock.WaitForSleepers(1, kRealLimit));
        switch (c.end) {
            case End::Condition:
                waiter.Update([&] { ready = true; });
                break;
            case End::Stop:
                source.request_stop();
                break;
            case End::Deadline:
                clock.Advance(30s);  // half-way: the wait goes on
                ASSERT_TRUE(clock.WaitForSleepers(1, kRealLimit));
                clock.Advance(30s);
                break;
        }
        thread.join();
        EXPECT_EQ(result, c.expected);
    }
}

}  // namespace
}  // namespace ravel
