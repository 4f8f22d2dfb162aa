// ravelctl run in the network test bed: a silent client's main job with the client's engine objects. Behind
// the NAT router an account's first submission is answered by the bed's DNS and a new outside address is
// submitted within two check intervals; SIGTERM ends the run promptly; a refused login ends it with 1.
// Needs root and namespaces (skips without, fails with CI=true).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/probe/name_resolution.h"
#include "platform/linux/hive.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return test::Until(pred, timeout, 50ms);
}

using test::ReadText;

class RavelctlRunTest : public test::IsolatedTest {
  protected:
    bool BringUp(bool direct = false) {
        test::TestBed::Options options;
        options.direct = direct;
        bed_ = std::make_unique<test::TestBed>(options);
        if (!bed_->ok()) {
            ADD_FAILURE() << bed_->error();
            return false;
        }
        CUtility::EnsureRegistryRoot();
        for (const auto& [name, key] : {std::pair{"HostFreeCom", "API1"}, std::pair{"HostFreeCn", "API2"},
                                        std::pair{"HostPaidCom", "API1"}, std::pair{"HostPaidCn", "API2"},
                                        std::pair{"HostProbe1", "API1"}, std::pair{"HostProbe2", "API1"},
                                        std::pair{"HostProbe3", "API1"}, std::pair{"HostProbe4", "API1"}}) {
            CUtility::SetRegistryValue("", name, bed_->Value(key));
        }
        return true;
    }

    // Starts ravelctl run for user in the client namespace, the password read from a file on its input.
    test::SpawnedProcess Run(const std::string& user, const std::string& password, int seconds) {
        const std::string passwordFile = root_ + "/password";
        std::ofstream(passwordFile) << password << "\n";
        output_ = root_ + "/run.out";
        return bed_->Spawn(
            "client",
            {"/bin/sh", "-c",
             "exec \"$0\" run --user \"$1\" --password-stdin --silent --seconds \"$2\" < \"$3\"",
             test::StageDir() + "/ravelctl", user, std::to_string(seconds), passwordFile},
            {}, output_);
    }

    // The VPN module's adapter is the bed's tunnel link: the client's login checks that it is installed
    // before it goes on for a VPN account (without it: code 33 and no worker).
    static bool NameTunnelLink() {
        return os::HiveWrite(CUtility::GetRegistryRoot() + "\\VpnClient", "LinkName", "Ravel");
    }

    std::vector<std::string> Submissions() const {
        std::vector<std::string> texts;
        for (const auto& submission : bed_->AcceptedSubmissions()) {
            texts.push_back(submission.domain);
        }
        return texts;
    }

    bool Submitted(const std::string& address) const {
        for (const auto& text : Submissions()) {
            if (text.find("www," + address + ",") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::string Answer(const std::string& name) const {
        std::string address;
        // The bed's name server is reached from its client namespace.
        (void)bed_->In("client", [&] { (void)QueryNameServer(bed_->Value("DNS"), name, address); });
        return address;
    }

    std::unique_ptr<test::TestBed> bed_;
    std::string output_;
};

TEST_F(RavelctlRunTest, BehindNatTheAddressIsPublishedAndANewOneFollows) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    auto run = Run("enterprise1", "enterprise1pass", 120);
    ASSERT_TRUE(run.ok());
    const std::string outside = bed_->Value("OUTSIDE");
    ASSERT_TRUE(Until([&] { return Submitted(outside); }, 30s)) << ReadText(output_);
    EXPECT_TRUE(Until([&] { return Answer("www.ent1.example.com") == outside; }, 10s));

    // Rank 3 checks every 10 s: a new address is submitted within two intervals and the time-outs.
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(bed_->SetOutsideAddress("203.0.113.77"));
    ASSERT_TRUE(Until([&] { return Submitted("203.0.113.77"); }, 35s)) << ReadText(output_);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
    RecordProperty("change_to_submission_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(Until([&] { return Answer("www.ent1.example.com") == "203.0.113.77"; }, 10s));

    // SIGTERM: the run stops its threads and ends promptly, told to exit.
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Signal(SIGTERM));
    const auto code = run.Wait(10000);
    ASSERT_TRUE(code.has_value()) << ReadText(output_);
    EXPECT_EQ(*code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    const std::string out = ReadText(output_);
    EXPECT_NE(out.find("login result=ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("status 4=203.0.113.77\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit-command\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("enterprise1pass"), std::string::npos);
}

// A machine that holds its outside address itself: the network watch wakes the worker, which submits a
// new address at once instead of at its next check (10 s for this rank).
TEST_F(RavelctlRunTest, DirectlyConnectedAChangeIsSubmittedThroughTheNetworkWatch) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp(true));
    auto run = Run("enterprise1", "enterprise1pass", 120);
    ASSERT_TRUE(run.ok());
    const std::string outside = bed_->Value("OUTSIDE");
    ASSERT_TRUE(Until([&] { return Submitted(outside); }, 30s)) << ReadText(output_);
    std::this_thread::sleep_for(1s);  // the worker is in its wait pass
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(bed_->SetOutsideAddress("203.0.113.88"));
    // Well under the 10 s check interval (generous for a loaded machine; the benchmark measures it).
    ASSERT_TRUE(Until([&] { return Submitted("203.0.113.88"); }, 5s)) << ReadText(output_);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
    RecordProperty("change_to_submission_ms", static_cast<int>(took.count()));
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(10000), std::optional<int>(1)) << ReadText(output_);
}

// A NAT account on the tunnel link: the worker logs into the VPN module and publishes the tunnel's
// address for the account's channel names.
TEST_F(RavelctlRunTest, ANatAccountPublishesItsTunnelAddress) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(bed_->Tunnel(true));
    ASSERT_TRUE(bed_->SetTunnelAddress("10.66.0.2"));
    ASSERT_TRUE(NameTunnelLink());
    auto run = Run("nat4", "nat4pass", 120);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(Until([&] { return ReadText(output_).find("vpn 10.66.0.2\n") != std::string::npos; }, 30s))
        << ReadText(output_);
    EXPECT_TRUE(Until([&] { return Submitted("10.66.0.2"); }, 30s)) << ReadText(output_);
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(10000), std::optional<int>(1)) << ReadText(output_);
}

// The client's default route gone for 30 s: detection fails fast, and the worker waits a doubling back-off
// (2, 4, 8 s up to its 10 s interval) instead of spinning, one REDIAL entry per attempt; the route's return
// wakes it through the network watch and the address is submitted again at once.
TEST_F(RavelctlRunTest, WithoutADefaultRouteTheWorkerBacksOffAndSubmitsAtOnceWhenItReturns) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    CUtility::SetRegistryValue("enterprise1", "isLog", "1");
    auto run = Run("enterprise1", "enterprise1pass", 120);
    ASSERT_TRUE(run.ok());
    const std::string outside = bed_->Value("OUTSIDE");
    ASSERT_TRUE(Until([&] { return Submitted(outside); }, 30s)) << ReadText(output_);
    const size_t before = Submissions().size();
    const std::string ns = bed_->Value("NS_CLIENT");
    std::string route;
    ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "-n", ns, "route", "show", "default"}, &route), 0) << route;
    ASSERT_NE(route.find("default via "), std::string::npos) << route;
    const std::string gateway = route.substr(12, route.find(' ', 12) - 12);
    ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "-n", ns, "route", "del", "default"}), 0);
    std::this_thread::sleep_for(30s);
    const std::string log = ReadText(state_ + "/tarsel.log");
    size_t redials = 0;
    for (size_t at = log.find("网络连接中断"); at != std::string::npos;
         at = log.find("网络连接中断", at + 1)) {
        ++redials;
    }
    EXPECT_GE(redials, 2u) << log;
    EXPECT_LE(redials, 6u) << log;
    const auto back = std::chrono::steady_clock::now();
    ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "-n", ns, "route", "add", "default", "via", gateway}), 0);
    ASSERT_TRUE(Until([&] { return Submissions().size() > before; }, 8s)) << ReadText(output_);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    RecordProperty("route_back_to_submission_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(Submitted(outside));
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(10000), std::optional<int>(1)) << ReadText(output_);
}

// SIGTERM while the worker waits in a VPN login (the tunnel link exists without a carrier, so the module
// reports "connecting" until its 30 s time-out): the run ends promptly all the same.
TEST_F(RavelctlRunTest, ATerminationSignalEndsAVpnLoginPromptly) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(bed_->Tunnel(true));
    ASSERT_TRUE(bed_->SetTunnelAddress("10.66.0.2"));
    ASSERT_TRUE(bed_->Tunnel(false));
    ASSERT_TRUE(NameTunnelLink());
    auto run = Run("nat4", "nat4pass", 120);
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(Until([&] { return ReadText(output_).find("login result=ok\n") != std::string::npos; }, 30s))
        << ReadText(output_);
    std::this_thread::sleep_for(3s);  // the worker polls the module
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Signal(SIGTERM));
    const auto code = run.Wait(10000);
    ASSERT_TRUE(code.has_value()) << ReadText(output_);
    EXPECT_EQ(*code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    EXPECT_EQ(ReadText(output_).find("vpn 10.66.0.2"), std::string::npos) << ReadText(output_);
}

TEST_F(RavelctlRunTest, ARefusedLoginEndsWithOneAndNoSubmission) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    auto run = Run("enterprise1", "wrong", 30);
    ASSERT_TRUE(run.ok());
    const auto code = run.Wait(30000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1) << ReadText(output_);
    EXPECT_NE(ReadText(output_).find("login result=refused\n"), std::string::npos) << ReadText(output_);
    EXPECT_TRUE(Submissions().empty());
}

TEST(RavelctlRunInput, BadInputIsTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--user", "u", "--password-stdin"},                     // no --seconds
        {"--user", "u", "--seconds", "10"},                      // no --password-stdin
        {"--password-stdin", "--seconds", "10"},                 // no --user
        {"--user", "u", "--password-stdin", "--seconds", "0"},   // out of range
        {"--user", "u", "--password-stdin", "--seconds", "1x"},  // not a number
        {"--user", "u", "--password-stdin", "--seconds", "5", "extra"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {test::StageDir() + "/ravelctl", "run"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(test::RunCommand(argv, &out, {}, "pw\n"), 2) << out;
    }
}

}  // namespace
}  // namespace ravel
