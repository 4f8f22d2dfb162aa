// The client's message queue: order and coalescing, the quit and the exit token, timers, posts from other
// threads, nested dispatch, the termination signals and the engine's poster.
#include "client/message_queue.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ravel {
namespace {

using namespace std::chrono_literals;

// A queue whose handler records what it dispatched.
struct Recorder {
    std::unique_ptr<CMessageQueue> queue;
    std::vector<QueuedMessage> seen;

    explicit Recorder(CMessageQueue::Options options = {}) {
        std::string error;
        queue = CMessageQueue::Create(std::move(options), &error);
        EXPECT_NE(queue, nullptr) << error;
        queue->SetHandler([this](const QueuedMessage& m) { seen.push_back(m); });
    }
    std::vector<uint32_t> Messages() const {
        std::vector<uint32_t> out;
        for (const auto& m : seen) {
            out.push_back(m.message == kMsgCommand || m.message == kMsgTimer ? m.id : m.message);
        }
        return out;
    }
};

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(MessageQueue, DispatchesInOrderWithOneRedrawWaitingAtMostAndWakesOnlyWhenSomethingWaits) {
    Recorder r;
    EXPECT_FALSE(Readable(r.queue->Fd()));  // idle: nothing wakes a loop
    EXPECT_TRUE(r.queue->Post(kMsgRedraw));
    EXPECT_TRUE(r.queue->Post(kMsgCommand, 1004));
    EXPECT_FALSE(r.queue->Post(kMsgRedraw));  // one waits already
    EXPECT_TRUE(r.queue->Post(kMsgTrayCallback, 0, 0x0202));
    EXPECT_TRUE(r.queue->Post(kMsgSaveEdits));
    EXPECT_TRUE(Readable(r.queue->Fd()));
    EXPECT_EQ(r.queue->DispatchPending(), 4u);
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{kMsgRedraw, 1004, kMsgTrayCallback, kMsgSaveEdits}));
    EXPECT_EQ(r.seen[2].param, 0x0202);
    EXPECT_FALSE(Readable(r.queue->Fd()));
    EXPECT_TRUE(r.queue->Post(kMsgRedraw));  // dispatched: a new one may wait again
    EXPECT_FALSE(r.queue->ExitToken().stop_requested());
}

TEST(MessageQueue, ExitCommandRequestsTheTokenAndQuitEndsRunAfterWhatWasPostedBefore) {
    Recorder r;
    const std::stop_token token = r.queue->ExitToken();
    r.queue->Post(kMsgCommand, kCmdExit);
    EXPECT_TRUE(token.stop_requested());  // at once, before the exit command is dispatched
    r.queue->Post(kMsgRepair);
    r.queue->PostQuit(7);
    EXPECT_FALSE(r.queue->Post(kMsgCheckUserStatus));  // after the quit: dropped
    EXPECT_EQ(r.queue->Run(), 7);
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{kCmdExit, kMsgRepair}));
    EXPECT_FALSE(r.queue->DispatchUntil([] { return false; }, 1s));  // returns at once after the quit
}

TEST(MessageQueue, TimersRepeatKeepOneMessageWaitingAndStopWhenKilled) {
    Recorder r;
    r.queue->SetTimer(1, 5ms);
    r.queue->SetTimer(3, 1h);
    EXPECT_TRUE(r.queue->DispatchUntil([&] { return r.seen.size() >= 3; }, 5s));
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{1, 1, 1}));
    // Not dispatched for a while: many expiries, one message.
    std::this_thread::sleep_for(60ms);
    r.seen.clear();
    r.queue->DispatchPending();  // turns the due timer into its message
    r.queue->DispatchPending();
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{1}));
    r.queue->KillTimer(1);
    r.seen.clear();
    std::this_thread::sleep_for(30ms);
    r.queue->DispatchPending();
    r.queue->DispatchPending();
    EXPECT_TRUE(r.seen.empty());
    EXPECT_FALSE(Readable(r.queue->Fd()));  // the hour-long timer is armed, nothing is due
}

TEST(MessageQueue, PostsFromOtherThreadsArriveWholeAndInEachThreadsOrder) {
    Recorder r;
    constexpr int kThreads = 4;
    constexpr uint32_t kEach = 500;
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                r.queue->Post(kMsgCommand, i, t);
            }
        });
    }
    EXPECT_TRUE(r.queue->DispatchUntil([&] { return r.seen.size() == kThreads * kEach; }, 20s));
    posters.clear();
    std::vector<uint32_t> next(kThreads, 0);
    for (const auto& m : r.seen) {
        ASSERT_EQ(m.id, next[m.param]) << "thread " << m.param;
        ++next[m.param];
    }
}

TEST(MessageQueue, AHandlerMayDispatchAgainAndWaitForAnotherThread) {
    Recorder r;
    std::vector<std::string> trace;
    std::atomic<bool> answered{false};
    r.queue->SetHandler([&](const QueuedMessage& m) {
        if (m.message == kMsgRepair) {
            trace.push_back("repair begins");
            // A wait for another thread that dispatches meanwhile (as the controller waits for a dialog).
            std::jthread other([&] {
                std::this_thread::sleep_for(20ms);
                answered = true;
                r.queue->Wake();
            });
            EXPECT_TRUE(r.queue->DispatchUntil([&] { return answered.load(); }, 5s));
            trace.push_back("repair ends");
        } else {
            trace.push_back("message " + std::to_string(m.message));
        }
    });
    r.queue->Post(kMsgRepair);
    r.queue->Post(kMsgSaveEdits);
    EXPECT_EQ(r.queue->DispatchPending(), 1u);  // the save ran inside the repair's wait
    EXPECT_EQ(trace, (std::vector<std::string>{"repair begins", "message " + std::to_string(kMsgSaveEdits),
                                               "repair ends"}));
    EXPECT_FALSE(r.queue->DispatchUntil([] { return false; }, 30ms));  // bounded
}

TEST(MessageQueue, FirstTerminationSignalPostsTheExitCommandASecondEndsAtOnce) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigset_t old;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    {
        std::vector<int> ended;
        CMessageQueue::Options options;
        options.takeSignals = true;
        options.onSecondSignal = [&](int signal) { ended.push_back(signal); };
        Recorder r(std::move(options));
        // Aimed at this thread, where they are blocked, so only the queue's signalfd takes them.
        ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
        EXPECT_TRUE(Readable(r.queue->Fd()));
        r.queue->DispatchPending();
        r.queue->DispatchPending();
        EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{kCmdExit}));
        EXPECT_TRUE(r.queue->ExitToken().stop_requested());
        EXPECT_TRUE(ended.empty());
        ASSERT_EQ(pthread_kill(pthread_self(), SIGHUP), 0);
        r.queue->DispatchPending();
        EXPECT_EQ(ended, (std::vector<int>{SIGHUP}));
        EXPECT_EQ(r.seen.size(), 1u);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(MessageQueue, IsTheEnginesPosterWhileItLives) {
    {
        Recorder r;
        r.queue->InstallAsEnginePoster();
        EXPECT_TRUE(PostToUi(kMsgRedraw));
        EXPECT_TRUE(PostToUi(kMsgCommand, kCmdExit));
        r.queue->DispatchPending();
        EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{kMsgRedraw, kCmdExit}));
    }
    EXPECT_FALSE(PostToUi(kMsgRedraw));  // the queue is gone: dropped, never a dangling poster
}

}  // namespace
}  // namespace ravel
