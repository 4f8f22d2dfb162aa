// CPing: without a socket it is never usable and says what is missing; in the test bed, over the raw and the
// datagram ICMP socket: the router test (ordinary router, intercepting router, unresolvable probe names),
// TTL-limited echoes naming the hop where the TTL ran out, and other pings on the host ignored.
// The bed tests need root and namespaces (they skip without, and fail with CI=true).
#include "engine/probe/ping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/icmp_echo.h"
#include "platform/utility.h"
#include "tests/engine/login_test_log.h"
#include "tests/support/net_probe.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

[[maybe_unused]] const bool g_capture = test::CaptureDebugLog();

constexpr const char* kRouterLan = "192.168.77.1";
const std::vector<std::string> kCarrier = {"100.65.0.1", "100.65.0.2"};

void SetProbeHosts(const std::vector<std::string>& hosts) {
    CUtility::EnsureRegistryRoot();
    for (size_t i = 0; i < hosts.size(); ++i) {
        CUtility::SetRegistryValue("", "HostProbe" + std::to_string(i + 1), hosts[i]);
    }
}

class PingTest : public test::IsolatedTest {};

TEST_F(PingTest, WithoutASocketNothingIsSentAndTheLogSaysWhatIsMissing) {
    // Probe hosts that answer nothing here: no test could pass even if one ran.
    SetProbeHosts({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"});
    const size_t mark = test::DebugLogMark();
    CPing ping(PingSocket::None);
    const std::string log = test::DebugLogSince(mark);
    EXPECT_FALSE(ping.IsUsable());
    EXPECT_EQ(ping.SocketKind(), PingSocket::None);
    EXPECT_STREQ(ping.SocketKindName(), "none");
    EXPECT_NE(log.find("CPing::CPing no ICMP socket (raw needs CAP_NET_RAW"), std::string::npos) << log;
    EXPECT_NE(log.find("can not use ping!"), std::string::npos) << log;
    // No router test ran, so neither TTL line was written.
    EXPECT_EQ(log.find("Router "), std::string::npos) << log;
    std::string address = "stale";
    EXPECT_FALSE(ping.Ping("127.0.0.1", 64, &address));
    EXPECT_EQ(address, "");
    EXPECT_FALSE(ping.TestRouterTTL());
    EXPECT_FALSE(ping.Ping("", 64));
}

TEST_F(PingTest, ADatagramSocketClosedToTheGroupLeavesNoSocket) {
    RAVEL_REQUIRE_NAMESPACES();
    test::TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    SetProbeHosts({bed.Value("API1"), bed.Value("API2"), bed.Value("DNS"), bed.Value("API1")});
    // A new namespace opens the datagram socket to no group, root's included.
    const size_t mark = test::DebugLogMark();
    ASSERT_TRUE(bed.In("client", [&] {
        CPing ping(PingSocket::Datagram);
        EXPECT_EQ(ping.SocketKind(), PingSocket::None);
        EXPECT_FALSE(ping.IsUsable());
        EXPECT_FALSE(ping.Ping(kRouterLan, 1));
    }));
    const std::string log = test::DebugLogSince(mark);
    EXPECT_NE(log.find("datagram needs the group in net.ipv4.ping_group_range: Permission denied"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Router "), std::string::npos) << log;
}

// The bed's namespaces, with the router test's probe hosts on the public side.
class PingBedTest : public test::IsolatedTest, public ::testing::WithParamInterface<PingSocket> {
  protected:
    // Brings up a bed with the carrier hops and opens the datagram socket on its client host when the test
    // uses it. False (with a failure) when the bed could not be made.
    bool BringUp(test::TestBed::Options options = {}) {
        options.carriers = kCarrier;
        bed_ = std::make_unique<test::TestBed>(options);
        if (!bed_->ok()) {
            ADD_FAILURE() << bed_->error();
            return false;
        }
        SetProbeHosts({bed_->Value("API1"), bed_->Value("API2"), bed_->Value("DNS"), bed_->Value("API1")});
        return GetParam() != PingSocket::Datagram || bed_->AllowDatagramPing("client");
    }

    // Runs fn with a CPing of the test's socket kind built on the client host.
    void WithPing(const std::function<void(CPing&)>& fn) {
        ASSERT_TRUE(bed_->In("client", [&] {
            CPing ping(GetParam());
            ASSERT_EQ(ping.SocketKind(), GetParam());
            fn(ping);
        }));
    }

    std::unique_ptr<test::TestBed> bed_;
};

TEST_P(PingBedTest, OrdinaryRouterMakesItUsableAndTtlLimitedEchoesNameTheirHop) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    const std::string api1 = bed_->Value("API1");
    const size_t mark = test::DebugLogMark();
    WithPing([&](CPing& ping) {
        EXPECT_TRUE(ping.IsUsable());
        EXPECT_TRUE(ping.TestRouterTTL());
        struct Case {
            std::string host;
            uint8_t ttl;
            bool reply;
            std::string from;
        };
        const std::vector<Case> cases = {
            {kRouterLan, 1, true, kRouterLan},  // the router itself answers at TTL 1
            {api1, 1, false, kRouterLan},       // the TTL runs out at the router ...
            {api1, 2, false, kCarrier[0]},      // ... at the first carrier hop
            {api1, 3, false, kCarrier[1]},      // ... at the second
            {api1, 4, true, api1},              // far enough: the public side answers
            {api1, 64, true, api1},
        };
        for (const auto& c : cases) {
            std::string from = "stale";
            EXPECT_EQ(ping.Ping(c.host, c.ttl, &from), c.reply) << c.host << " ttl " << int(c.ttl);
            EXPECT_EQ(from, c.from) << c.host << " ttl " << int(c.ttl);
        }
        // No route beyond the public side: its unreachable report does not count as a reply.
        std::string from;
        EXPECT_FALSE(ping.Ping("198.51.100.99", 64, &from));
        EXPECT_FALSE(ping.Ping("", 64, &from));
    });
    const std::string log = test::DebugLogSince(mark);
    EXPECT_NE(log.find("Router support TTL, can use ping!"), std::string::npos) << log;
}

TEST_P(PingBedTest, InterceptingRouterAndUnresolvableProbeNamesMakeItUnusable) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    const std::string api1 = bed_->Value("API1");
    const std::string api2 = bed_->Value("API2");

    ASSERT_TRUE(bed_->SetIcmpIntercept(true));
    size_t mark = test::DebugLogMark();
    WithPing([&](CPing& ping) {
        EXPECT_FALSE(ping.IsUsable());
        // Every ping of an unusable object fails, even one the router would answer.
        std::string from = "stale";
        EXPECT_FALSE(ping.Ping(api1, 64, &from));
        EXPECT_EQ(from, "");
        // The router answers a TTL-1 echo as if it came from the distant host.
        EXPECT_FALSE(ping.TestRouterTTL());
    });
    std::string log = test::DebugLogSince(mark);
    EXPECT_NE(log.find("Router does not support TTL, can not use ping!"), std::string::npos) << log;
    ASSERT_TRUE(bed_->SetIcmpIntercept(false));
    WithPing([&](CPing& ping) { EXPECT_TRUE(ping.IsUsable()); });

    // Names the client cannot resolve. Two failures end the resolving: nothing resolved, no test.
    struct Case {
        std::vector<std::string> probes;
        bool usable;
        bool dnsFailedLine;
    };
    const std::vector<Case> cases = {
        {{"probe1.invalid", "probe2.invalid", api1, api2}, false, true},
        {{"probe1.invalid", api1, "probe3.invalid", api2}, true, false},  // one name is enough
    };
    for (const auto& c : cases) {
        SetProbeHosts(c.probes);
        mark = test::DebugLogMark();
        WithPing(
            [&](CPing& ping) { EXPECT_EQ(ping.IsUsable(), c.usable) << c.probes[0] << " " << c.probes[1]; });
        log = test::DebugLogSince(mark);
        EXPECT_EQ(log.find("Local DNS failed, can not do router TTL test, assume it not working!") !=
                      std::string::npos,
                  c.dnsFailedLine)
            << log;
    }
}

TEST_P(PingBedTest, AnotherPingOnTheHostIsNotTakenForTheAnswer) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    const std::string api1 = bed_->Value("API1");
    const std::string client = bed_->Value("NS_CLIENT");
    ASSERT_TRUE(bed_->In("client", [&] {
        CPing ping(GetParam());
        ASSERT_TRUE(ping.IsUsable());

        // The router stops reporting expired TTLs, so our TTL-1 echo waits its whole second, while another
        // program on the host pings the same target as fast as it can and gets its replies.
        std::string out;
        ASSERT_EQ(test::RunCommand({"/bin/bash", test::TestBed::Script(), "exec", bed_->Value("BED"),
                                    "router", "--", "/usr/sbin/nft", "-f", "-"},
                                   &out, {},
                                   "table ip quiet {\n chain out {\n  type filter hook output priority 0;\n"
                                   "  icmp type time-exceeded drop\n }\n}\n"),
                  0)
            << out;
        std::atomic<int> replies{0};
        {
            std::jthread other([&](std::stop_token stop) {
                test::RunInNetns(client, [&] {
                    while (!stop.stop_requested()) {
                        if (os::SendOneEcho(os::EchoSocketKind::Raw, api1, 64, 1000).status ==
                            os::EchoStatus::Reply) {
                            ++replies;
                        }
                    }
                });
            });
            // The other ping is under way before ours starts (bounded: a broken bed fails, it does not hang).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (replies.load() < 10 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_GE(replies.load(), 10) << "the other ping got no replies";
            const int before = replies.load();
            std::string from = "stale";
            EXPECT_FALSE(ping.Ping(api1, 1, &from));
            EXPECT_EQ(from, "");
            // Its replies from the same target kept arriving while ours waited.
            EXPECT_GT(replies.load() - before, 10);
        }
        // Still answered as before once the other program has ended.
        std::string from;
        EXPECT_TRUE(ping.Ping(api1, 64, &from));
        EXPECT_EQ(from, api1);
    }));
}

INSTANTIATE_TEST_SUITE_P(Sockets, PingBedTest, ::testing::Values(PingSocket::Raw, PingSocket::Datagram),
                         [](const ::testing::TestParamInfo<PingSocket>& param) {
                             return param.param == PingSocket::Raw ? std::string("Raw")
                                                                   : std::string("Datagram");
                         });

}  // namespace
}  // namespace ravel
