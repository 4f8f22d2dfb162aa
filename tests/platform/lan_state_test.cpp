// IsLanConnected in a namespace the test makes: connected only with an interface other than loopback that
// is up, has its carrier and holds an IPv4 address. Needs root (skips without, fails with CI=true).
#include "platform/linux/lan_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/net_probe.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

TEST(LanState, ConnectedOnlyWithAnUpInterfaceThatHoldsAnIPv4Address) {
    RAVEL_REQUIRE_NAMESPACES();
    const std::string ns = "rvlan" + std::to_string(getpid());
    ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "netns", "add", ns}), 0);
    struct Remove {
        std::string ns;
        ~Remove() { test::RunCommand({"/usr/sbin/ip", "netns", "del", ns}); }
    } remove{ns};
    auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/sbin/ip", "-n", ns});
        std::string out;
        EXPECT_EQ(test::RunCommand(args, &out), 0) << out;
    };
    auto connected = [&] {
        bool result = true;
        EXPECT_TRUE(test::RunInNetns(ns, [&] { result = os::IsLanConnected(); }));
        return result;
    };
    struct Step {
        std::vector<std::string> command;  // applied before the check; empty: none
        bool connected;
        const char* what;
    };
    const std::vector<Step> steps = {
        {{}, false, "nothing up"},
        {{"link", "set", "lo", "up"}, false, "loopback alone does not count"},
        {{"link", "add", "v0", "type", "veth", "peer", "name", "v1"}, false, "an interface that is down"},
        {{"addr", "add", "10.77.0.2/24", "dev", "v0"}, false, "an address on an interface that is down"},
        {{"link", "set", "v0", "up"}, false, "up, but no carrier (its peer is down)"},
        {{"link", "set", "v1", "up"}, true, "up with carrier and an address"},
        {{"addr", "del", "10.77.0.2/24", "dev", "v0"}, false, "up with carrier, no address"},
    };
    for (const auto& step : steps) {
        if (!step.command.empty()) {
            ip(step.command);
        }
        // A veth's carrier follows its peer's "up" asynchronously: a state that must appear is awaited for a
        // bounded time; a state that must not appear is checked at once (nothing would make it appear).
        bool now = connected();
        for (int tries = 0; step.connected && !now && tries < 50; ++tries) {
            usleep(100 * 1000);
            now = connected();
        }
        EXPECT_EQ(now, step.connected) << step.what;
    }
}

}  // namespace
}  // namespace ravel
