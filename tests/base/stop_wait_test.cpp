// The stop-aware sleep and StopWaiter on the real clock: each wait ends on its condition, on a stop request
// or at its deadline, whichever comes first, and no wake-up is lost.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "base/stop_wait.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// A wait of no time gives the processor up never: callers that wait "up to" a step computed as zero must
// not pay a trip through the scheduler each time.
TEST(SleepUnlessStopped, ANoTimeWaitReturnsAtOnceWithoutGivingUpTheProcessor) {
    std::stop_source source;
    const auto switches = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    const long before = switches();
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(SleepUnlessStopped(source.get_token(), 0ms));
    }
    EXPECT_LT(switches() - before, 10);
    source.request_stop();
    EXPECT_FALSE(SleepUnlessStopped(source.get_token(), 0ms));
}

TEST(SleepUnlessStopped, SleepsTheWholeTimeUnlessStopped) {
    // Not stopped: the whole time, true; with a token that can never be stopped as well.
    std::stop_source source;
    for (const std::stop_token& token : {source.get_token(), std::stop_token()}) {
        const auto start = Steady::now();
        EXPECT_TRUE(SleepUnlessStopped(token, 50ms));
        EXPECT_GE(Steady::now() - start, 50ms);
    }

    // Stopped before: false at once.
    std::stop_source stopped;
    stopped.request_stop();
    auto start = Steady::now();
    EXPECT_FALSE(SleepUnlessStopped(stopped.get_token(), 30s));
    EXPECT_LT(SecondsSince(start), 3.0);

    // Stopped by another thread while it sleeps: false, long before the 30 s.
    std::stop_source later;
    start = Steady::now();
    std::jthread stopper([&later] {
        SleepUnlessStopped({}, 100ms);
        later.request_stop();
    });
    EXPECT_FALSE(SleepUnlessStopped(later.get_token(), 30s));
    EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(StopWaiter, EndsOnTheConditionTheStopOrTheDeadline) {
    StopWaiter waiter;
    bool ready = false;  // guarded by the waiter's lock

    // The condition, set by another thread through Update.
    std::stop_source source;
    auto start = Steady::now();
    {
        std::jthread setter([&] { waiter.Update([&] { ready = true; }); });
        EXPECT_TRUE(waiter.WaitFor(source.get_token(), 30s, [&] { return ready; }));
    }
    EXPECT_LT(SecondsSince(start), 3.0);
    // A condition that holds already ends the wait at once, even with the stop requested.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(waiter.WaitFor(stopped.get_token(), 30s, [&] { return ready; }));

    // A stop request from another thread: false, long before the deadline.
    waiter.Update([&] { ready = false; });
    start = Steady::now();
    {
        std::jthread stopper([&source] {
            SleepUnlessStopped({}, 50ms);
            source.request_stop();
        });
        EXPECT_FALSE(waiter.WaitFor(source.get_token(), 30s, [&] { return ready; }));
    }
    EXPECT_LT(SecondsSince(start), 3.0);

    // The deadline: false, not before it.
    start = Steady::now();
    EXPECT_FALSE(waiter.WaitUntil(std::stop_token(), Steady::now() + 50ms, [&] { return ready; }));
    EXPECT_GE(Steady::now() - start, 50ms);
}

TEST(StopWaiter, EndlessDeadlineEndsOnStop) {
    // Duration::max() from now would overflow; it is held at the latest time point instead.
    StopWaiter waiter;
    std::stop_source source;
    std::jthread stopper([&source] {
        SleepUnlessStopped({}, 50ms);
        source.request_stop();
    });
    const auto start = Steady::now();
    EXPECT_FALSE(waiter.WaitFor(source.get_token(), Clock::Duration::max(), [] { return false; }));
    EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(StopWaiter, NotifyAfterAnAtomicChangeIsNeverLost) {
    // Many hand-overs in turn between two threads: a lost wake-up would leave one side waiting for ever
    // (the 30 s deadline then fails the test).
    StopWaiter waiter;
    std::atomic<int> turn{0};
    constexpr int kRounds = 2000;
    std::jthread other([&] {
        for (int i = 1; i < kRounds; i += 2) {
            if (!waiter.WaitFor({}, 30s, [&] { return turn.load() == i; })) {
                return;
            }
            turn.store(i + 1);
            waiter.Notify();
        }
    });
    for (int i = 0; i < kRounds; i += 2) {
        ASSERT_TRUE(waiter.WaitFor({}, 30s, [&] { return turn.load() == i; })) << i;
        turn.store(i + 1);
        waiter.Notify();
    }
    other.join();
    EXPECT_EQ(turn.load(), kRounds);
}

}  // namespace
}  // namespace ravel
