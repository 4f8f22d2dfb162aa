// The professional-edition VPN client: a stand-in "DODaru" program with its Language.ini and settings,
// trusted only as code is; its adapter's address in a namespace the test makes. Run alone: other tests
// look for programs of that name too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/nat/vpn_channel.h"
#include "platform/linux/hive.h"
#include "platform/utility.h"
#include "tests/ipc/child_process.h"
#include "tests/support/net_probe.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

// Each test gets a fresh folder holding an executable named DODaru and a Language.ini whose
// RegistryPath names kKey. The hive gets the pType mark and a DeviceID under kKey's VpnClient
// subkey, so a fixture left unchanged is the recognised state.
class TandorProTest : public test::IsolatedTest {
  protected:
    // The settings key that Language.ini points at; the mark sits here and the device under its
    // VpnClient subkey.
    static constexpr const char* kKey = "SOFTWARE\\pelorin\\quillet\\Server";
    void SetUp() override {
        IsolatedTest::SetUp();
        CUtility::EnsureRegistryRoot();
        folder_ = test::MakeTempDir("tdpro");
        // The folder, program and ini get modes without write bits for group or others; the cases
        // below that add such bits (0666 ini, 0777 program) expect no recognition.
        ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
        program_ = folder_ + "/DODaru";
        // A copy of /bin/sleep gives a real executable under the expected name, which stays alive
        // for as many seconds as its argument says.
        std::filesystem::copy_file("/bin/sleep", program_);
        ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // chmod below.
        std::ofstream(folder_ + "/Language.ini") << "[Registry]\nRegistryPath=" << kKey << "\n";
        ASSERT_EQ(chmod((folder_ + "/Language.ini").c_str(), 0644), 0);
        ASSERT_TRUE(os::HiveWrite(kKey, "pType", "tdpro"));
        ASSERT_TRUE(os::HiveWrite(std::string(kKey) + "\\VpnClient", "DeviceID", "plaid01"));
    }
    std::string folder_;
    std::string program_;
};

TEST_F(TandorProTest, RecognisedOnlyWithATrustedProgramTheMarkAndAKnownDevice) {
    // A non-empty start value shows that a failed call clears the output instead of leaving it as
    // it was.
    std::string adapter = "stale";
    EXPECT_FALSE(IsTandorPro(adapter)) << "no such process";
    EXPECT_EQ(adapter, "");

    test::ChildProcess running({program_, "60"});
    ASSERT_TRUE(running.Running());
    // The cases run in order on shared state, each change building on the last: "no pType"
    // rewrites DeviceID because "empty device" deleted it, and "back to a good state" restores
    // pType before the file-mode cases. The last case removes Language.ini for good, so new cases
    // belong before it.
    const struct {
        const char* what;
        std::function<void()> change;
        bool result;
        const char* adapter;
    } cases[] = {
        {"plaid01", [] {}, true, "PLAid"},
        {"pllan01", [&] { os::HiveWrite(std::string(kKey) + "\\VpnClient", "DeviceID", "pllan01"); }, true,
         "Pelorin"},
        {"ravel01", [&] { os::HiveWrite(std::string(kKey) + "\\VpnClient", "DeviceID", "ravel01"); }, true,
         "Ravel"},
        {"unknown device", [&] { os::HiveWrite(std::string(kKey) + "\\VpnClient", "DeviceID", "other"); },
         false, ""},
        {"empty device", [&] { os::HiveDelete(std::string(kKey) + "\\VpnClient", "DeviceID"); }, false, ""},
        {"no pType",
         [&] {
             os::HiveWrite(std::string(kKey) + "\\VpnClient", "DeviceID", "plaid01");
             os::HiveDelete(kKey, "pType");
         },
         false, ""},
        {"pType of another edition", [&] { os::HiveWrite(kKey, "pType", "std"); }, false, ""},
        {"back to a good state", [&] { os::HiveWrite(kKey, "pType", "tdpro"); }, true, "PLAid"},
        {"a Language.ini others may change", [&] { chmod((folder_ + "/Language.ini").c_str(), 0666); }, false,
         ""},
        {"no Language.ini", [&] { std::filesystem::remove(folder_ + "/Language.ini"); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Expected pairs: plaid01 gives PLAid, pllan01 gives Pelorin, ravel01 gives Ravel;
        // anything else gives false and an empty adapter.
        EXPECT_EQ(IsTandorPro(adapter), c.result);
        EXPECT_EQ(adapter, c.adapter);
    }
}

TEST_F(TandorProTest, AProgramOthersMayChangeIsNotTrusted) {
    // The program still runs, so only its mode decides the result here.
    ASSERT_EQ(chmod(program_.c_str(), 0777), 0);
    test::ChildProcess running({program_, "60"});
    ASSERT_TRUE(running.Running());
    std::string adapter;
    EXPECT_FALSE(IsTandorPro(adapter));
    EXPECT_EQ(adapter, "");
}

TEST_F(TandorProTest, AdapterAddressIsTheFirstTenNetAddressOfANamedLink) {
    RAVEL_REQUIRE_NAMESPACES();
    // The process id in the name keeps concurrent runs from using the same namespace.
    const std::string ns = "rvtdp" + std::to_string(getpid());
    ASSERT_EQ(test::RunCommand({"/usr/sbin/ip", "netns", "add", ns}), 0);
    // The destructor deletes the namespace on every way out of the test, including an ASSERT's
    // early return.
    struct Remove {
        std::string ns;
        ~Remove() { test::RunCommand({"/usr/sbin/ip", "netns", "del", ns}); }
    } remove{ns};
    // Every command is prefixed with "-n ns" so it acts inside the namespace; a failure is
    // reported with ip's output but the test goes on.
    auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/sbin/ip", "-n", ns});
        std::string out;
        EXPECT_EQ(test::RunCommand(args, &out), 0) << out;
    };
    ip({"link", "add", "PLAid0", "type", "veth", "peer", "name", "x0"});
    ip({"addr", "add", "192.168.5.2/24", "dev", "PLAid0"});
    ip({"link", "add", "PLAid1", "type", "veth", "peer", "name", "x1"});
    ip({"addr", "add", "10.44.0.9/24", "dev", "PLAid1"});
    ip({"link", "add", "other", "type", "veth", "peer", "name", "x2"});
    ip({"addr", "add", "10.1.1.1/24", "dev", "other"});
    std::string address = "stale";
    // The outer EXPECT_TRUE checks that the body ran in the namespace; the inner one checks the
    // lookup.
    EXPECT_TRUE(test::RunInNetns(ns, [&] { EXPECT_TRUE(GetTandorProIp("PLAid", address)); }));
    EXPECT_EQ(address, "10.44.0.9");
    EXPECT_TRUE(test::RunInNetns(ns, [&] { EXPECT_FALSE(GetTandorProIp("Pelorin", address)); }));
    EXPECT_EQ(address, "") << "a failure leaves the output empty";
    ip({"addr", "flush", "dev", "PLAid1"});
    EXPECT_TRUE(test::RunInNetns(ns, [&] { EXPECT_FALSE(GetTandorProIp("PLAid", address)); }));
    EXPECT_EQ(address, "") << "the last address examined (192.168.5.2) is not handed out";
}

}  // namespace
}  // namespace ravel
