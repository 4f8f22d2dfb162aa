// The diagnostic mode of name resolution (the debug flag file, read once per process): live lookups go to
// the system resolver, which honours the hosts file, and the configured name servers are not asked. A
// program of its own, since the mode cannot change inside one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/probe/name_cache.h"
#include "engine/probe/name_resolution.h"
#include "platform/utility.h"
#include "tests/engine/probe/scripted_dns.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

class NameDiagnosticTest : public test::IsolatedTest {};

TEST_F(NameDiagnosticTest, LiveLookupsUseTheSystemResolver) {
    std::ofstream(state_ + "/" + kDebugFlagFile) << "";
    ASSERT_TRUE(CUtility::IsDebugEnabled());
    test::ScriptedDnsServer server(test::LoopbackAddress(21));
    ASSERT_TRUE(server.ok());
    test::DnsScript script;
    script.answer = {test::ARecord("@", "10.4.0.1")};
    server.Set("localhost", script);
    const std::string conf = root_ + "/resolv.conf";
    std::ofstream(conf) << "nameserver " << server.endpoint() << "\n";
    setenv("RAVEL_RESOLV_CONF", conf.c_str(), 1);

    std::vector<std::string> list = {"127.0.0.1", "10.0.0.1"};
    EXPECT_EQ(ResolveDNSNames("localhost", list, false), 2);
    EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
    EXPECT_EQ(RobustResolveDNSName("localhost", list, true), 1);
    EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1"}));
    std::vector<std::string> cached;
    EXPECT_EQ(ReadNameCache("localhost", cached, true), 1u);
    EXPECT_EQ(server.Queries("localhost"), 0);

    // The per-server query still asks the one server it is given.
    std::string address;
    EXPECT_EQ(QueryNameServer(server.endpoint(), "localhost", address), 0);
    EXPECT_EQ(address, "10.4.0.1");
    FinishNameCacheRefreshes(true);
    unsetenv("RAVEL_RESOLV_CONF");
}

}  // namespace
}  // namespace ravel
