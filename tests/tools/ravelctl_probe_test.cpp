// ravelctl probe in the network test bed: every detection path one line each, the outside address behind the
// NAT router with Lanconn 1, the login paths skipped without a user; the ICMP socket as root and as a desktop
// user (with and without the datagram socket opened to its group); exit 0 found, 1 none, 2 bad input.
// Needs root and namespaces (skips without, fails with CI=true).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/utility.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The line that starts with prefix, or empty.
std::string LineStarting(const std::string& out, const std::string& prefix) {
    const size_t at = ("\n" + out).find("\n" + prefix);
    if (at == std::string::npos) {
        return {};
    }
    return out.substr(at, out.find('\n', at) - at);
}

class RavelctlProbeTest : public test::IsolatedTest {
  protected:
    // Runs ravelctl probe with args on the client host (through runner, when given, before the program).
    int Probe(const std::vector<std::string>& args, std::string* out, const std::string& password = {},
              const std::vector<std::string>& runner = {}, const std::vector<std::string>& env = {}) const {
        std::vector<std::string> argv = {
            "/bin/bash", test::TestBed::Script(), "exec", bed_->Value("BED"), "client", "--"};
        argv.insert(argv.end(), runner.begin(), runner.end());
        argv.push_back(test::StageDir() + "/ravelctl");
        argv.emplace_back("probe");
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out, env, password.empty() ? std::string() : password + "\n");
    }

    bool BringUp() {
        bed_ = std::make_unique<test::TestBed>();
        if (!bed_->ok()) {
            ADD_FAILURE() << bed_->error();
            return false;
        }
        api1_ = bed_->Value("API1");
        CUtility::EnsureRegistryRoot();
        for (const char* name : {"HostFreeCom", "HostFreeCn", "HostPaidCom", "HostPaidCn", "HostPing",
                                 "HostProbe1", "HostProbe2", "HostProbe3", "HostProbe4"}) {
            CUtility::SetRegistryValue("", name, api1_);
        }
        CUtility::SetRegistryValue("", "HostEchoSecondLine", bed_->Value("API2"));
        CUtility::SetRegistryValue("", "IPEchoPage", "http://" + api1_ + "/client_ipinfo.php");
        return true;
    }

    std::unique_ptr<test::TestBed> bed_;
    std::string api1_;
};

TEST_F(RavelctlProbeTest, EveryPathBehindTheRouter) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    const std::string outside = bed_->Value("OUTSIDE");
    std::string out;
    ASSERT_EQ(Probe({"--user", "free1", "--password-stdin"}, &out, "free1pass"), 0) << out;
    for (const std::string& line :
         {std::string("login ok"), std::string("local none"), "echo " + outside, "http " + outside,
          "outside " + outside + " lanconn=1", std::string("ping socket=raw router=ok"),
          "hop1 " + outside + " result=1 from=" + outside,
          "line first=" + outside + " second=" + outside + " ttl=3 hop=" + api1_ + " carrier=0 class=0"}) {
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("free1pass"), std::string::npos);
    // The followed names, each asked of the account's name servers.
    const std::string dns = LineStarting(out, "dns ");
    EXPECT_TRUE(dns.ends_with(" match") || dns.ends_with(" differs")) << out;

    // Without a user the login paths are skipped; the line's first address is still found.
    ASSERT_EQ(Probe({"--server", api1_}, &out), 0) << out;
    for (const char* line : {"echo skipped", "http skipped", "outside skipped", "hop1 skipped"}) {
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
    }
    EXPECT_TRUE(HasLine(
        out, "line first=" + outside + " second=" + outside + " ttl=3 hop=" + api1_ + " carrier=0 class=0"))
        << out;

    // Nothing answers: no address anywhere.
    ASSERT_EQ(bed_->Control("POST", "/faults", R"({"mode": "refuse"})").status, 200);
    EXPECT_EQ(Probe({"--server", api1_}, &out), 1) << out;
    EXPECT_TRUE(HasLine(out, "local none")) << out;
    EXPECT_NE(LineStarting(out, "line first=none second=none"), "") << out;
}

// A desktop user has no raw socket; the datagram socket only where ping_group_range opens it.
TEST_F(RavelctlProbeTest, SocketKindOfADesktopUser) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    // A state folder the user can use, with the settings of this test.
    const std::string shared = test::MakeTempDir("desktop-state");
    std::filesystem::copy_file(state_ + "/registry.ini", shared + "/registry.ini");
    chmod(std::filesystem::path(shared).parent_path().c_str(), 0711);
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((shared + "/registry.ini").c_str(), 65534, 65534), 0);
    const std::vector<std::string> desktopUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups", "--inh-caps=-all"};
    const std::vector<std::string> env = {"RAVEL_STATE_DIR=" + shared, "HOME=" + shared};
    std::string out;
    EXPECT_EQ(Probe({"--server", api1_}, &out, {}, desktopUser, env), 0) << out;
    EXPECT_TRUE(HasLine(out, "ping socket=none router=untested")) << out;
    ASSERT_TRUE(bed_->AllowDatagramPing("client"));
    EXPECT_EQ(Probe({"--server", api1_}, &out, {}, desktopUser, env), 0) << out;
    EXPECT_TRUE(HasLine(out, "ping socket=datagram router=ok")) << out;
    // The datagram socket serves the line classification as the raw one does.
    const std::string outside = bed_->Value("OUTSIDE");
    EXPECT_TRUE(HasLine(
        out, "line first=" + outside + " second=" + outside + " ttl=3 hop=" + api1_ + " carrier=0 class=0"))
        << out;
}

TEST(RavelctlProbeInput, BadInputIsTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--password-stdin"},
        {"--user", "free1"},
        {"--user", "", "--password-stdin"},
        {"--server", "nonsense"},
        {"--server"},
        {"extra"},
        {"--unknown"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {test::StageDir() + "/ravelctl", "probe"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(test::RunCommand(argv, &out, {}, "pw\n"), 2) << args[0] << " " << out;
    }
    // A user whose password is missing from standard input.
    std::string out;
    EXPECT_EQ(test::RunCommand(
                  {test::StageDir() + "/ravelctl", "probe", "--user", "free1", "--password-stdin"}, &out),
              2)
        << out;
}

}  // namespace
}  // namespace ravel
