// ravelctl vpn in the test bed's client host: the VPN module and the client's VPN login as the tunnel link
// that testbed.sh makes comes up, gets its address and loses its carrier (namespaces, run alone).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/linux/hive.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel::test {
namespace {

class RavelctlVpnTest : public IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        RAVEL_REQUIRE_NAMESPACES();
    }
    // Runs "ravelctl vpn ARGS" on the client host; its output, with the exit code in code.
    std::string Vpn(const TestBed& bed, const std::vector<std::string>& args, int& code) {
        std::vector<std::string> argv = {StageDir() + "/ravelctl", "vpn"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = root_ + "/vpn.out";
        SpawnedProcess p = bed.Spawn("client", argv, {}, out);
        code = p.Wait(30000).value_or(-1);
        std::ifstream in(out);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(RavelctlVpnTest, LoginFollowsTheTunnelLink) {
    TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    CUtility::EnsureRegistryRoot();
    ASSERT_TRUE(os::HiveWrite(CUtility::GetRegistryRoot() + "\\VpnClient", "ConnectTimeout", "1"));
    int code = -1;

    std::string out = Vpn(bed, {}, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("available=1\nlink=\ninstalled=0\n"), std::string::npos) << out;

    out = Vpn(bed, {"--login", "pl_ddns1"}, code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("link=Ravel\ninstalled=0\nstatus=3\naddress=\nlogin result=0\n"), std::string::npos)
        << out;

    ASSERT_TRUE(bed.Tunnel(true));
    ASSERT_TRUE(bed.SetTunnelAddress("10.66.0.2"));
    out = Vpn(bed, {"--login", "pl_ddns1"}, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("installed=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("status=2\naddress=10.66.0.2\nlogin result=1\n"), std::string::npos) << out;

    // No carrier: in progress until the connect time-out, then 5.
    ASSERT_TRUE(bed.Tunnel(false));
    out = Vpn(bed, {"--login", "pl_ddns1"}, code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("status=5\naddress=\nlogin result=0\n"), std::string::npos) << out;

    // Another link name, and an address with its own prefix.
    ASSERT_TRUE(bed.SetTunnelAddress("10.67.0.9/16", "wg0"));
    ASSERT_TRUE(bed.Tunnel(true, "wg0"));
    ASSERT_TRUE(os::HiveWrite(CUtility::GetRegistryRoot() + "\\VpnClient", "LinkName", "wg0"));
    out = Vpn(bed, {"--login", "pl_ddns1"}, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("link=wg0\ninstalled=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("address=10.67.0.9\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ravel::test
