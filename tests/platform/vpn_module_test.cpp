// The VPN module DLL_STUN.so through its binding VPN: loading with the trust check, and the statuses it
// reports for a link in a network namespace the test makes (root; skips without, fails with CI=true).
#include "platform/vpn_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/hive.h"
#include "platform/utility.h"
#include "tests/support/net_probe.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

std::string StagedModule() {
    return test::StageDir() + "/" VPN_MODULE_FILE;
}

void SetVpnClientValue(const std::string& name, const std::string& value) {
    CUtility::EnsureRegistryRoot();
    ASSERT_TRUE(os::HiveWrite(CUtility::GetRegistryRoot() + "\\" + reg::kVpnClientKey, name, value));
}

class VpnModuleTest : public test::IsolatedTest {};

TEST_F(VpnModuleTest, TheStagedModuleIsAvailableAMissingOrUntrustedOneIsNot) {
    // The staged module passes the trust check, so it loads, reports itself available and exposes
    // the optional proxy entry.
    VPN staged(StagedModule());
    EXPECT_TRUE(staged.Loaded());
    EXPECT_TRUE(staged.IsAvailable());
    EXPECT_NE(staged.Entries().startProxy, nullptr);

    // A path with no file behind it: every call on the unloaded binding returns 0 instead of
    // failing.
    VPN missing(root_ + "/nowhere/" VPN_MODULE_FILE);
    EXPECT_FALSE(missing.Loaded());
    EXPECT_FALSE(missing.IsAvailable());
    int32_t connection = 0;
    EXPECT_EQ(missing.LogInVPN("pl_ddns1", "key", "pw", connection, nullptr), 0);
    EXPECT_EQ(missing.GetVPNStatus(), 0);

    // A copy that others may change counts as missing: a root client must not load it.
    const std::string dir = test::MakeTempDir("untrusted");
    const std::string copy = dir + "/" VPN_MODULE_FILE;
    fs::copy_file(StagedModule(), copy);
    // Mode 0666 lets group and others write the copy, and the trust check refuses such a file.
    // Restoring 0755 and building a new binding shows that the check runs at each construction.
    ASSERT_EQ(chmod(copy.c_str(), 0666), 0);
    VPN untrusted(copy);
    EXPECT_FALSE(untrusted.Loaded());
    EXPECT_FALSE(untrusted.IsAvailable());
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    VPN trusted(copy);
    EXPECT_TRUE(trusted.IsAvailable());
}

TEST_F(VpnModuleTest, EntriesThatAreMissingMakeItUnavailableOrFailQuietly) {
    // The entry table is taken from a loaded module and then edited, so that bindings can be built
    // from entries alone, with no module file.
    VpnEntries entries = VPN(StagedModule()).Entries();
    entries.startProxy = nullptr;
    VPN noProxy(entries);
    EXPECT_TRUE(noProxy.IsAvailable()) << "StartProxy is optional";
    EXPECT_FALSE(noProxy.StartProxy());
    // installAdapter, unlike startProxy, is required for availability.
    entries.installAdapter = nullptr;
    EXPECT_FALSE(VPN(entries).IsAvailable());
    VpnEntries none;
    VPN empty(none);
    EXPECT_FALSE(empty.IsAvailable());
    EXPECT_EQ(empty.IsVirtualAdapterInstalled(), 0);
    // The buffer is filled with 'x' so the test can see that, even with no entries, it is set to
    // an empty string.
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    empty.GetStunClientIPAndNetmask(1, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
    empty.LogoutAtExit();  // nothing to do, no pause needed

    // A fresh binding reports an adapter (1) until SetHaveAdapter changes it. The flag needs no
    // entries.
    VPN flag(none);
    EXPECT_EQ(flag.GetIsHaveAdapter(), 1);
    flag.SetHaveAdapter(0);
    EXPECT_EQ(flag.GetIsHaveAdapter(), 0);
}

// The module against a veth link "rv0" (peer "rv1") in a namespace of the test's own.
class VpnModuleLinkTest : public VpnModuleTest {
  protected:
    // The namespace name carries the process id so that parallel test processes do not collide.
    // made_ is set only after the add succeeds, because a failed ASSERT returns from SetUp, and
    // TearDown must then not delete a namespace it never made.
    void SetUp() override {
        VpnModuleTest::SetUp();
        ns_ = "rvvpn" + std::to_string(getpid());
        ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "netns", "add", ns_}), 0);
        made_ = true;
        SetVpnClientValue("VirtualNICID", "Ravel");
        SetVpnClientValue("LinkName", "rv0");  // our own value wins over VirtualNICID
        // This 1 s connect time-out is what the no-carrier case waits out with its 1.2 s sleep.
        SetVpnClientValue("ConnectTimeout", "1");
    }
    void TearDown() override {
        if (made_) {
            test::RunCommand({"/usr/sbin/ip", "netns", "del", ns_});
        }
        VpnModuleTest::TearDown();
    }
    // Runs ip inside the namespace through -n. A non-zero exit is a test failure, with ip's output
    // attached.
    void Ip(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/sbin/ip", "-n", ns_});
        std::string out;
        EXPECT_EQ(test::RunCommand(args, &out), 0) << out;
    }
    // Runs fn in the namespace.
    void In(const std::function<void()>& fn) { EXPECT_TRUE(test::RunInNetns(ns_, fn)); }
    int32_t Status() {
        // Starts at -1, so a failed switch into the namespace shows as -1 rather than as a real
        // status.
        int32_t status = -1;
        In([&] { status = vpn_.GetVPNStatus(); });
        return status;
    }
    // The status once it is expected (a veth's carrier follows its peer a moment later), at most 5 s.
    int32_t AwaitStatus(int32_t expected) {
        // Polls every 100 ms for at most 50 further reads, about 5 s plus the time of the reads.
        // It returns the last status, so a mismatch reports what was actually seen.
        int32_t now = Status();
        for (int tries = 0; now != expected && tries < 50; ++tries) {
            usleep(100 * 1000);
            now = Status();
        }
        return now;
    }
    // Logs in from inside the namespace, expecting 1, and returns the connection value that the
    // call filled in.
    int32_t LogIn() {
        int32_t connection = 0;
        In([&] { EXPECT_EQ(vpn_.LogInVPN("pl_ddns1", "devicekey", "pw", connection, nullptr), 1); });
        return connection;
    }
    void LinkUpWithAddress() {
        Ip({"link", "add", "rv0", "type", "veth", "peer", "name", "rv1"});
        Ip({"addr", "add", "10.9.0.2/24", "dev", "rv0"});
        Ip({"link", "set", "rv0", "up"});
        Ip({"link", "set", "rv1", "up"});
    }

    std::string ns_;
    bool made_ = false;
    // Built from the staged module when the fixture is constructed, which is before SetUp writes
    // the registry values.
    VPN vpn_{StagedModule()};
};

TEST_F(VpnModuleLinkTest, StatusesFollowTheLinkFromLoginToLoss) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(vpn_.IsAvailable());
    EXPECT_EQ(Status(), 0) << "no login";

    // The login records itself and calls back on the caller's thread; an empty group is refused.
    static std::thread::id callbackThread;
    static std::string callbackText;
    int32_t connection = 0;
    std::thread::id caller;
    In([&] {
        caller = std::this_thread::get_id();
        EXPECT_EQ(vpn_.LogInVPN("", "devicekey", "pw", connection, nullptr), 0);
        EXPECT_EQ(vpn_.LogInVPN("pl_ddns1", "devicekey", "pw", connection,
                                [](int32_t, const char* text) {
                                    callbackThread = std::this_thread::get_id();
                                    callbackText = text;
                                }),
                  1);
        // No rv0 exists yet, so the adapter check reports 0 even though the login succeeded.
        EXPECT_EQ(vpn_.IsVirtualAdapterInstalled(), 0);
    });
    EXPECT_GT(connection, 0);
    EXPECT_EQ(callbackThread, caller);
    EXPECT_NE(callbackText.find("rv0"), std::string::npos) << callbackText;

    // The statuses this test walks through are: 0 with no login, 3 with the link missing, 1 with
    // the link present but down or without an address, 2 when it is up with an address, and 6 once
    // it is lost after being 2.
    EXPECT_EQ(Status(), 3) << "no link";
    Ip({"link", "add", "rv0", "type", "veth", "peer", "name", "rv1"});
    EXPECT_EQ(Status(), 1) << "a link that is down";
    // A link that is down still counts as an installed adapter.
    In([&] { EXPECT_EQ(vpn_.IsVirtualAdapterInstalled(), 1); });
    // Both ends go up because a veth has carrier only while its peer is up. AwaitStatus absorbs
    // the delay.
    Ip({"link", "set", "rv0", "up"});
    Ip({"link", "set", "rv1", "up"});
    EXPECT_EQ(AwaitStatus(1), 1) << "up without an address";
    Ip({"addr", "add", "10.9.0.2/24", "dev", "rv0"});
    EXPECT_EQ(AwaitStatus(2), 2) << "up with an address";

    // The address, cut to the buffer and terminated, never written past it.
    In([&] {
        char buffer[kVpnAddressBufferSize];
        vpn_.GetStunClientIPAndNetmask(connection, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "10.9.0.2");
        char small[8];
        std::memset(small, 'x', sizeof small);
        vpn_.GetStunClientIPAndNetmask(connection, small, 5);
        EXPECT_STREQ(small, "10.9");
        EXPECT_EQ(std::string(small + 5, 3), "xxx");
        // A connection value other than the one the login returned gets an empty string.
        vpn_.GetStunClientIPAndNetmask(connection + 1, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "") << "another connection value";
    });

    // Taking the peer down drops rv0's carrier.
    Ip({"link", "set", "rv1", "down"});
    EXPECT_EQ(AwaitStatus(6), 6) << "carrier lost";
    Ip({"link", "set", "rv1", "up"});
    // The 300 ms give the returned carrier time to be noticed; the status must still not go back
    // to 2.
    usleep(300 * 1000);
    EXPECT_EQ(Status(), 6) << "lost stays lost until a new login";

    In([&] { vpn_.LogOutVPN(3000); });
    EXPECT_EQ(Status(), 0) << "logged out";
    In([&] { EXPECT_EQ(vpn_.IsVirtualAdapterInstalled(), 1) << "the logout leaves the link alone"; });
}

TEST_F(VpnModuleLinkTest, LossOfAddressOrLinkIsSixAndNoCarrierInTimeIsFive) {
    RAVEL_REQUIRE_NAMESPACES();
    const struct {
        const char* what;
        std::vector<std::string> loss;
    } losses[] = {
        {"address removed", {"addr", "flush", "dev", "rv0"}},
        {"link removed", {"link", "del", "rv0"}},
    };
    // Each case builds a fresh link, logs in, waits for 2, applies the loss and then expects 6 at
    // once, without polling.
    for (const auto& c : losses) {
        SCOPED_TRACE(c.what);
        LinkUpWithAddress();
        LogIn();
        ASSERT_EQ(AwaitStatus(2), 2);
        Ip(c.loss);
        EXPECT_EQ(Status(), 6);
        // RunCommand is called directly, not through Ip, because in the link-removed case rv0 is
        // already gone and the failing delete must not count as a test failure.
        test::RunCommand({"/usr/sbin/ip", "-n", ns_, "link", "del", "rv0"});
    }

    // A link that never gets its carrier: 1 while the connect time-out (1 s here) runs, then 5.
    Ip({"link", "add", "rv0", "type", "veth", "peer", "name", "rv1"});
    Ip({"addr", "add", "10.9.0.2/24", "dev", "rv0"});
    Ip({"link", "set", "rv0", "up"});
    LogIn();
    EXPECT_EQ(Status(), 1);
    // 1.2 s outlasts the 1 s ConnectTimeout set in SetUp, so the status moves from 1 to 5.
    usleep(1200 * 1000);
    EXPECT_EQ(Status(), 5);
}

}  // namespace
}  // namespace ravel
