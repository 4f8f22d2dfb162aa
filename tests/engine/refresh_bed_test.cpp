// The address refresh end to end in the network test bed, the client behind the NAT router: the outside
// address found by the echo is published once for the names that follow the machine (a zone's own record
// included, a name with bLocalIP 0 left alone), the bed's DNS server answers it, a paid account's change is
// confirmed by the confirmation thread (on a manual clock), and the same address again sends nothing. Needs
// root and namespaces (skips without, fails with CI=true).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/account/account_text.h"
#include "engine/account/confirmation.h"
#include "engine/account/refresh.h"
#include "engine/account/user.h"
#include "engine/nat/nat_mode.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "engine/probe/outside_address.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    return test::Until(pred, timeout);
}

class RefreshBedTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        ResetRefreshState();
        SetNatMode(kNatModeNone);
        ChangeConfirmation::Timing timing;
        timing.clock = &clock_;
        timing.onWait = [this](Clock::Duration) {
            const std::lock_guard guard(lock_);
            ++waits_;
        };
        ChangeConfirmation::Instance().SetTiming(timing);
    }
    void TearDown() override {
        ChangeConfirmation::Instance().Stop();
        ChangeConfirmation::Instance().SetTiming({});
        m_CurSvrIpAndAdaptor.SetServerIp("");
        ResetCurrentServerAddress();
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }

    // The domain texts of the submissions the bed's service accepted.
    static std::vector<std::string> Submissions(const test::TestBed& bed) {
        std::vector<std::string> texts;
        for (const auto& submission : bed.AcceptedSubmissions()) {
            texts.push_back(submission.domain);
        }
        return texts;
    }

    size_t Waits() {
        const std::lock_guard guard(lock_);
        return waits_;
    }

    ManualClock clock_;
    std::mutex lock_;
    size_t waits_ = 0;  // guarded by lock_
};

TEST_F(RefreshBedTest, AnOutsideAddressChangeIsPublishedOnceAnsweredAndConfirmed) {
    RAVEL_REQUIRE_NAMESPACES();
    test::TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string dns = bed.Value("DNS");
    CUtility::EnsureRegistryRoot();
    for (const auto& [name, value] :
         {std::pair{"HostFreeCom", bed.Value("API1")}, std::pair{"HostFreeCn", bed.Value("API2")},
          std::pair{"HostPaidCom", bed.Value("API1")}, std::pair{"HostPaidCn", bed.Value("API2")}}) {
        CUtility::SetRegistryValue("", name, value);
    }
    CUtility::SetRegistryValue("vip1", "ftp.vip1.example.com", "10");  // served, not this machine
    LoadServerMessageTexts();
    const auto answer = [&dns](const std::string& name) {
        std::string address;
        (void)QueryNameServer(dns, name, address);
        return address;
    };

    // A free account: its zone's own record and www follow the machine.
    CUser freeUser(state_ + "/free.log");
    ASSERT_TRUE(bed.In("client", [&] {
        std::string message;
        ASSERT_TRUE(freeUser.Login("free1", "free1pass", message)) << message;
        std::string outside;
        int lanconn = 0;
        ASSERT_TRUE(GetMyOutIP(freeUser, outside, lanconn));
        EXPECT_EQ(outside, "203.0.113.10");
        EXPECT_EQ(lanconn, 1);
        ASSERT_TRUE(RefreshAddress(freeUser, outside, ""));
        EXPECT_EQ(Submissions(bed), std::vector<std::string>{"free1.example.net,2024-01-01,2099-12-31"
                                                             "|www,203.0.113.10,A,1|NULL,203.0.113.10,A,1"});
        EXPECT_TRUE(Until([&] { return answer("free1.example.net") == "203.0.113.10"; }));
        EXPECT_EQ(CheckDomainsInDns(freeUser), 1);
    }));
    ASSERT_TRUE(bed.SetOutsideAddress("203.0.113.77"));
    ASSERT_TRUE(bed.In("client", [&] {
        std::string outside;
        int lanconn = 0;
        ASSERT_TRUE(GetMyOutIP(freeUser, outside, lanconn));
        EXPECT_EQ(outside, "203.0.113.77");
        ASSERT_TRUE(RefreshAddress(freeUser, outside, ""));
        ASSERT_EQ(Submissions(bed).size(), 2u);
        EXPECT_EQ(Submissions(bed)[1],
                  "free1.example.net,2024-01-01,2099-12-31"
                  "|www,203.0.113.77,A,1|NULL,203.0.113.77,A,1");
        EXPECT_TRUE(Until([&] { return answer("free1.example.net") == "203.0.113.77"; }));
        // The same address again: nothing.
        ASSERT_TRUE(GetMyOutIP(freeUser, outside, lanconn));
        EXPECT_FALSE(RefreshAddress(freeUser, outside, ""));
        EXPECT_EQ(Submissions(bed).size(), 2u);
    }));

    // A paid account: www follows, ftp does not; the confirmation thread sees the answer in cycle one.
    CUser vipUser(state_ + "/vip.log");
    ASSERT_TRUE(bed.In("client", [&] {
        std::string message;
        ASSERT_TRUE(vipUser.Login("vip1", "vip1pass", message)) << message;
        std::string outside;
        int lanconn = 0;
        ASSERT_TRUE(GetMyOutIP(vipUser, outside, lanconn));
        ASSERT_TRUE(RefreshAddress(vipUser, outside, ""));
        ASSERT_EQ(Submissions(bed).size(), 3u);
        EXPECT_EQ(Submissions(bed)[2], "vip1.example.com,2024-01-01,2099-12-31|www,203.0.113.77,A,1");
        EXPECT_TRUE(Until([&] { return answer("www.vip1.example.com") == "203.0.113.77"; }));
        EXPECT_EQ(answer("ftp.vip1.example.com"), "192.0.2.21");
        ASSERT_TRUE(ChangeConfirmation::Instance().Running());
        ASSERT_TRUE(Until([&] { return Waits() == 1; }));
        ASSERT_TRUE(clock_.WaitForSleepers(1, 20s));
        clock_.Advance(60s);
        EXPECT_TRUE(Until([] { return !ChangeConfirmation::Instance().Running(); }));
        std::string dirty;
        int nat = 0;
        EXPECT_FALSE(vipUser.GetOneDirtyDomain(dirty, nat));
        EXPECT_EQ(Submissions(bed).size(), 3u);
    }));
    ChangeConfirmation::Instance().Stop();
}

}  // namespace
}  // namespace ravel
