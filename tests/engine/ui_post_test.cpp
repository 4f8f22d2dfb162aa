// Posts from the engine to the client's queue: dropped and logged without a poster, delivered whole to an
// installed poster from any thread, and dropped again once it is removed.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ui_post.h"
#include "tests/engine/login_test_log.h"

namespace ravel {
namespace {

[[maybe_unused]] const bool g_capture = test::CaptureDebugLog();

using Post = std::pair<uint32_t, uint32_t>;

TEST(UiPost, WithoutPosterAPostIsLoggedAndDropped) {
    SetUiPoster({});
    const size_t mark = test::DebugLogMark();
    EXPECT_FALSE(PostToUi(kMsgCommand, kCmdExit));
    EXPECT_FALSE(PostToUi(kMsgRedraw));
    const std::string log = test::DebugLogSince(mark);
    EXPECT_NE(log.find("PostToUi\tno poster installed, dropped message[0x111] id[1003]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("dropped message[0x2402] id[0]"), std::string::npos) << log;
}

TEST(UiPost, InstalledPosterReceivesEveryPostFromTwoThreads) {
    std::mutex lock;
    std::vector<Post> received;
    SetUiPoster([&](uint32_t message, uint32_t id) {
        const std::lock_guard guard(lock);
        received.emplace_back(message, id);
    });
    constexpr uint32_t kPerThread = 200;
    auto poster = [](uint32_t base) {
        for (uint32_t i = 0; i < kPerThread; ++i) {
            EXPECT_TRUE(PostToUi(kMsgCommand, base + i));
        }
    };
    {
        std::jthread first(poster, 1000);
        std::jthread second(poster, 5000);
    }
    SetUiPoster({});
    EXPECT_FALSE(PostToUi(kMsgRedraw));  // removed: nothing more arrives

    // Each post arrives once, and the posts of one thread arrive in the order it made them.
    ASSERT_EQ(received.size(), 2 * kPerThread);
    uint32_t next[2] = {1000, 5000};
    for (const auto& [message, id] : received) {
        EXPECT_EQ(message, kMsgCommand);
        const int thread = id >= 5000 ? 1 : 0;
        EXPECT_EQ(id, next[thread]);
        next[thread] = id + 1;
    }
    EXPECT_EQ(next[0], 1000 + kPerThread);
    EXPECT_EQ(next[1], 5000 + kPerThread);
}

}  // namespace
}  // namespace ravel
