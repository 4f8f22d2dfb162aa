// The network watch in a namespace the test makes (a veth d0 whose peer is in a second namespace) (root;
// skips without, fails with CI=true): the changes that wake it once, the renewals and routes that never do, a
// burst that makes one wake, and a flapping link whose wakes are held back.
#include "platform/linux/net_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_probe.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

class NetWatchTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        if (!test::TestBed::NamespacesUnavailable().empty()) {
            return;  // each test says so through RAVEL_REQUIRE_NAMESPACES
        }
        ns_ = "rvwatch" + std::to_string(getpid());
        peerNs_ = ns_ + "p";
        ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "netns", "add", ns_}), 0);
        ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "netns", "add", peerNs_}), 0);
        Ip({"link", "set", "lo", "up"});
        // The peer lives in a namespace of its own: only d0 is watched, its carrier follows d1.
        Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1", "netns", peerNs_});
    }
    void TearDown() override {
        watch_.reset();
        if (!ns_.empty()) {
            test::RunCommand({"/usr/sbin/ip", "netns", "del", ns_});
            test::RunCommand({"/usr/sbin/ip", "netns", "del", peerNs_});
        }
        IsolatedTest::TearDown();
    }
    void Ip(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/sbin/ip", "-n", ns_});
        std::string out;
        EXPECT_EQ(test::RunCommand(args, &out), 0) << out;
    }
    void Watch(os::NetWatchOptions options) {
        const auto wake = [this] {
            woken_++;
            // A held wake keeps the watch's thread from reading, at most 10 s.
            int i = 0;
            for (; i < 1000 && hold_.load(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            heldMs_ += i * 10;
        };
        ASSERT_TRUE(test::RunInNetns(ns_, [&] { watch_ = std::make_unique<os::NetWatch>(wake, options); }));
        ASSERT_TRUE(watch_->Watching());
    }
    // The wakes after waiting for more than expected (at most 3 s), then a quiet moment for any extra one.
    uint64_t WakesAfter(uint64_t expected) {
        for (int i = 0; i < 300 && watch_->Wakes() < expected; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(250ms);
        return watch_->Wakes();
    }

    // Brings d0 up and waits (at most 5 s) until it has its carrier: the kernel reports a carrier a moment
    // after the link comes up, and a watch made before that would count it.
    void UpWithCarrier() {
        PeerUp();
        Ip({"link", "set", "d0", "up"});
        for (int i = 0; i < 50; ++i) {
            std::string out;
            test::RunCommand({"/usr/sbin/ip", "-n", ns_, "link", "show", "d0"}, &out);
            if (out.find("LOWER_UP") != std::string::npos && out.find("state UP") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "d0 has no carrier";
    }
    void PeerUp() {
        std::string out;
        EXPECT_EQ(test::RunCommand({"/usr/sbin/ip", "-n", peerNs_, "link", "set", "d1", "up"}, &out), 0)
            << out;
    }

    std::string ns_;
    std::string peerNs_;
    std::unique_ptr<os::NetWatch> watch_;
    std::atomic<int> woken_{0};
    std::atomic<bool> hold_{false};
    std::atomic<int> heldMs_{0};
};

TEST_F(NetWatchTest, ChangesWakeOnceRenewalsAndOtherRoutesNever) {
    RAVEL_REQUIRE_NAMESPACES();
    PeerUp();
    os::NetWatchOptions options;
    options.maxWakes = 100;  // one wake per step; the rate limit has a test of its own
    Watch(options);
    const struct {
        const char* what;
        std::vector<std::vector<std::string>> commands;
        int wakes;  // added by this step
    } steps[] = {
        {"link up with its carrier", {{"link", "set", "d0", "up"}}, 1},
        {"address added", {{"addr", "add", "10.5.0.2/24", "dev", "d0"}}, 1},
        {"same address renewed",
         {{"addr", "change", "10.5.0.2/24", "dev", "d0", "valid_lft", "300", "preferred_lft", "300"},
          {"addr", "replace", "10.5.0.2/24", "dev", "d0", "valid_lft", "600", "preferred_lft", "600"}},
         0},
        {"our protocol-157 host route", {{"route", "add", "10.6.0.1/32", "dev", "d0", "proto", "157"}}, 0},
        {"a route that is not a default route", {{"route", "add", "10.7.0.0/24", "dev", "d0"}}, 0},
        {"an address on loopback", {{"addr", "add", "127.0.0.5/8", "dev", "lo"}}, 0},
        {"default route added", {{"route", "add", "default", "via", "10.5.0.1", "dev", "d0"}}, 1},
        {"default route removed", {{"route", "del", "default"}}, 1},
        {"address removed", {{"addr", "del", "10.5.0.2/24", "dev", "d0"}}, 1},
        {"link down", {{"link", "set", "d0", "down"}}, 1},
    };
    uint64_t total = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& command : step.commands) {
            Ip(command);
        }
        total += static_cast<uint64_t>(step.wakes);
        EXPECT_EQ(WakesAfter(total), total);
        total = watch_->Wakes();
    }
    EXPECT_EQ(static_cast<uint64_t>(woken_.load()), watch_->Wakes());
}

TEST_F(NetWatchTest, ABurstMakesOneWake) {
    RAVEL_REQUIRE_NAMESPACES();
    UpWithCarrier();
    Watch({});
    const std::string batch = root_ + "/burst.ip";
    {
        std::ofstream out(batch);
        for (int i = 1; i <= 8; ++i) {
            out << "addr add 10.8.0." << i << "/24 dev d0\n";
        }
        out << "route add default via 10.8.0.254 dev d0\n";
    }
    const auto start = std::chrono::steady_clock::now();
    Ip({"-batch", batch});
    EXPECT_EQ(WakesAfter(1), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_GE(watch_->Changes(), 1u);
}

TEST_F(NetWatchTest, AFlappingLinkIsRateLimitedAndItsLastStateStillWakes) {
    RAVEL_REQUIRE_NAMESPACES();
    os::NetWatchOptions options;
    options.window = 1500ms;
    options.maxWakes = 3;
    PeerUp();
    Watch(options);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        Ip({"link", "set", "d0", i % 2 == 0 ? "up" : "down"});
        std::this_thread::sleep_for(60ms);
    }
    const auto flapped = std::chrono::steady_clock::now() - start;
    const uint64_t during = watch_->Wakes();
    // Every window allows three wakes; what is held then goes out as one wake when the window allows.
    const auto windows = static_cast<uint64_t>(flapped / options.window) + 1;
    EXPECT_LE(during, 3 * windows);
    EXPECT_GE(during, 1u);
    std::this_thread::sleep_for(options.window + 300ms);
    const uint64_t after = watch_->Wakes();
    EXPECT_GT(after, during) << "the changes held back make a wake once the window allows";
    EXPECT_LE(after, 3 * windows + 1);
    EXPECT_GE(watch_->Changes(), 6u);
}

TEST_F(NetWatchTest, LostEventsCountAsAChangeAndTheStateIsReadAgain) {
    RAVEL_REQUIRE_NAMESPACES();
    UpWithCarrier();
    os::NetWatchOptions options;
    options.receiveBuffer = 1;  // the kernel's smallest: a few events fill it
    options.maxWakes = 100;
    Watch(options);
    // Late reports of the link coming up may still wake it: wait until it is quiet (at most 3 s).
    uint64_t base = watch_->Wakes();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(300ms);
        if (watch_->Wakes() == base) {
            break;
        }
        base = watch_->Wakes();
    }
    // A first change whose wake is held, so the flood arrives while nothing reads the socket.
    hold_ = true;
    Ip({"addr", "add", "10.9.250.1/16", "dev", "d0"});
    ASSERT_EQ(WakesAfter(base + 1), base + 1);
    const std::string batch = root_ + "/flood.ip";
    {
        std::ofstream out(batch);
        for (int i = 1; i <= 200; ++i) {
            out << "addr add 10.9." << i / 250 << "." << i % 250 + 1 << "/16 dev d0\n";
        }
    }
    Ip({"-batch", batch});
    hold_ = false;
    EXPECT_GE(WakesAfter(base + 2), base + 2);
    EXPECT_GE(watch_->Overruns(), 1u) << "the flood did not overrun the buffer";
    EXPECT_GT(heldMs_.load(), 0) << "the wake was not held";
    // The state read after the loss holds every address: renewing one is no change.
    const uint64_t before = watch_->Wakes();
    Ip({"addr", "change", "10.9.0.101/16", "dev", "d0", "valid_lft", "300", "preferred_lft", "300"});
    EXPECT_EQ(WakesAfter(before), before);
}

}  // namespace
}  // namespace ravel
