// Login in a process whose command line holds "-tdpro" (CTest runs this program with it): the rank becomes
// '4' and the NAT step runs for it, except after a phone verification.
#include <gtest/gtest.h>

#include "protocol/ddns_server_api.h"
#include "tests/engine/login_fixture.h"
#include "tests/engine/login_test_log.h"

namespace ravel {
namespace {

[[maybe_unused]] const bool g_capture = test::CaptureDebugLog();

using LoginTdproTest = test::LoginTest;

TEST_F(LoginTdproTest, RankBecomesFourAndTheNatStepRuns) {
    ASSERT_TRUE(IsTdproProcess()) << "run this program with -tdpro";
    std::string message;
    ASSERT_TRUE(user_->Login("vip1", "vip1pass", message)) << message;
    EXPECT_EQ(user_->GetLoginKeys().Key().substr(0, 2), "14");  // notice flag kept, rank replaced
    EXPECT_EQ(NatSteps(), std::vector<char>{'4'});
    EXPECT_FALSE(user_->IsFreeAccount());

    // After a phone verification the rank stays as the service sent it, and no NAT step runs.
    SetVerificationResult(1);
    ASSERT_TRUE(user_->Login("phone1", "phone1pass", message)) << message;
    EXPECT_EQ(user_->GetLoginKeys().Key().substr(1, 1), "0");
    EXPECT_EQ(NatSteps(), std::vector<char>{'4'});
}

}  // namespace
}  // namespace ravel
