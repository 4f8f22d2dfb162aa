// Login in the network test bed with the account bound to its adapter ("NetworkCardNum"): afterwards only
// the answering server's host route (through the adapter's gateway) remains, and none after a failed login.
// Needs root and namespaces (skips without, fails with CI=true).
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <set>

#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "platform/linux/netlink_routes.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

using Outcome = CUser::LoginOutcome;

// Our host routes in the calling thread's namespace.
std::vector<os::RouteEntry> OurRoutes() {
    std::vector<os::RouteEntry> routes;
    EXPECT_EQ(os::ListRoutes(routes), 0);
    std::vector<os::RouteEntry> ours;
    for (const auto& route : routes) {
        if (route.protocol == os::kRavelRouteProtocol) {
            ours.push_back(route);
        }
    }
    return ours;
}

class LoginBedTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setenv("RAVEL_DHCP_LEASE_DIR", test::MakeTempDir("leases").c_str(), 1);
    }
    void TearDown() override {
        // The route went with the bed; nothing is left to remove at exit.
        m_CurSvrIpAndAdaptor.SetAdaptorIndex(0);
        m_CurSvrIpAndAdaptor.SetServerIp("");
        unsetenv("RAVEL_DHCP_LEASE_DIR");
        IsolatedTest::TearDown();
    }
};

TEST_F(LoginBedTest, OnlyTheAnsweringServersRouteRemainsAndNoneAfterAFailure) {
    RAVEL_REQUIRE_NAMESPACES();
    test::TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string api1 = bed.Value("API1");
    const std::string api2 = bed.Value("API2");
    CUtility::EnsureRegistryRoot();
    // Dotted addresses stand for themselves: no name is looked up.
    for (const auto& [name, value] : {std::pair{"HostFreeCom", api1}, std::pair{"HostFreeCn", api2},
                                      std::pair{"HostPaidCom", api1}, std::pair{"HostPaidCn", api2}}) {
        CUtility::SetRegistryValue("", name, value);
    }
    CUtility::SetRegistryValue("free1", "NetworkCardNum", "1");
    LoadServerMessageTexts();
    CUser user(state_ + "/tarsel.log");

    ASSERT_TRUE(bed.In("client", [&] {
        std::string message;
        Outcome outcome = Outcome::Stopped;
        ASSERT_TRUE(user.Login("free1", "free1pass", message, {}, &outcome)) << message;
        const std::string answering = GetCurrentServerAddress();
        EXPECT_TRUE(answering == api1 || answering == api2) << answering;
        const auto routes = OurRoutes();
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0].destination, answering);
        EXPECT_EQ(routes[0].prefixLength, 32);
        EXPECT_EQ(routes[0].gateway, "192.168.77.1");
        EXPECT_EQ(routes[0].interfaceIndex, m_CurSvrIpAndAdaptor.AdaptorIndex());
        EXPECT_EQ(m_CurSvrIpAndAdaptor.ServerIp(), answering);
    }));

    // No server answers the login any more: every route goes, the answering one of before too.
    Json::Value fault;
    fault["path"] = "client_login.php";
    fault["mode"] = "close";
    ASSERT_EQ(bed.Control("POST", "/faults", Json::writeString(Json::StreamWriterBuilder(), fault)).status,
              200);
    ASSERT_TRUE(bed.In("client", [&] {
        std::string message;
        Outcome outcome = Outcome::Ok;
        EXPECT_FALSE(user.Login("free1", "free1pass", message, {}, &outcome));
        EXPECT_EQ(outcome, Outcome::Network);
        EXPECT_EQ(message, ServerMessageText(kMsgNetworkErr));
        EXPECT_TRUE(OurRoutes().empty());
    }));
}

}  // namespace
}  // namespace ravel
