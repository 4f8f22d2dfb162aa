// ravelctl login against the reference service on loopback: the client's own login, group check and NAT
// steps, one item per line; exit 0 logged in, 1 refused, 2 bad input or no server; --hold keeps the proxy
// client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "platform/utility.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

class RavelctlLoginTest : public test::IsolatedTest {
  protected:
    static void SetUpTestSuite() {
        down_ = test::LoopbackAddress(51);
        api_ = test::LoopbackAddress(52);
        svc_ = std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{{api_}, {}, {}, {}});
    }
    static void TearDownTestSuite() { svc_.reset(); }
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        ASSERT_EQ(svc_->Control("DELETE", "/log").status, 200);
        // Every host name login and the NAT steps use is a test address: no name is ever looked up.
        CUtility::EnsureRegistryRoot();
        for (const char* name : {"HostFreeCom", "HostFreeCn", "HostPaidCom", "HostPaidCn", "HostAltLine",
                                 "HostNatServer", "HostYunServer"}) {
            CUtility::SetRegistryValue("", name, api_);
        }
    }

    static std::vector<std::string> Argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl", "login"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    static int Login(const std::vector<std::string>& args, const std::string& password, std::string* out) {
        return test::RunCommand(Argv(args), out, {"RAVEL_PROXY_INTERVAL_MS=100"}, password + "\n");
    }

    static inline std::string down_;
    static inline std::string api_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;
};

TEST_F(RavelctlLoginTest, OutcomesAndExitCodes) {
    const struct {
        const char* user;
        const char* password;
        int code;
        const char* result;
    } cases[] = {
        {"free1", "free1pass", 0, "login result=ok"},
        {"expired1", "expired1pass", 1, "login result=refused"},
        {"free1", "wrong", 1, "login result=refused"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Login({"--user", c.user, "--password-stdin"}, c.password, &out), c.code) << c.user << out;
        EXPECT_TRUE(HasLine(out, c.result)) << out;
    }

    std::string out;
    ASSERT_EQ(Login({"--user", "free1", "--password-stdin"}, "free1pass", &out), 0) << out;
    EXPECT_TRUE(HasLine(out, "server=" + api_)) << out;
    EXPECT_TRUE(HasLine(out, "rank=0")) << out;
    EXPECT_TRUE(HasLine(out, "nat-mode=-1")) << out;
    EXPECT_TRUE(HasLine(out, "group-check=1")) << out;
    EXPECT_TRUE(HasLine(out, "group free1.example.net 2024-01-01 2099-12-31")) << out;
    EXPECT_TRUE(HasLine(out, "host www.free1.example.net 192.0.2.10")) << out;
    EXPECT_EQ(out.find("free1pass"), std::string::npos);

    // No server: every host on an address where nothing listens, and no last login server to fall back on.
    for (const char* name : {"HostFreeCom", "HostFreeCn", "HostPaidCom", "HostPaidCn"}) {
        CUtility::SetRegistryValue("", name, down_);
    }
    CUtility::DeleteRegistryValue("", "LoginSvrIP");
    CUtility::DeleteRegistryValue("free1", "LoginSvrIP");
    EXPECT_EQ(Login({"--user", "free1", "--password-stdin"}, "free1pass", &out), 2) << out;
    EXPECT_TRUE(HasLine(out, "login result=network")) << out;

    // Bad input.
    EXPECT_EQ(Login({"--password-stdin"}, "x", &out), 2);
    EXPECT_EQ(Login({"--user", "free1"}, "x", &out), 2);
    EXPECT_EQ(Login({"--user", "free1", "--password-stdin", "--hold", "-3"}, "x", &out), 2);
}

// "-tdpro" on the command line: the rank becomes '4' and the NAT channel list is asked for as tdpro.
TEST_F(RavelctlLoginTest, TdproMakesANatUserAndAsksAsTdpro) {
    std::string out;
    ASSERT_EQ(Login({"--user", "vip1", "--password-stdin", "--tdpro"}, "vip1pass", &out), 0) << out;
    EXPECT_TRUE(HasLine(out, "rank=4")) << out;
    EXPECT_TRUE(HasLine(out, "nat-mode=0")) << out;
    EXPECT_NE(svc_->Control("GET", "/log").body.find("ptype=tdpro"), std::string::npos);
}

// A NAT channel account: the channel marks and the mapping table; with --hold the proxy client is started
// for a cloud-client account, shown by ravelctl status, and ended when the driver is told to stop.
TEST_F(RavelctlLoginTest, NatAccountsAndTheHeldProxy) {
    std::string out;
    ASSERT_EQ(Login({"--user", "nat4", "--password-stdin"}, "nat4pass", &out), 0) << out;
    EXPECT_TRUE(HasLine(out, "channel=pl_ddns2")) << out;
    EXPECT_TRUE(HasLine(out, "host www.nat4.example.com 10.168.0.5 channel=pl_ddns2")) << out;

    const std::string outFile = root_ + "/hold.out";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string command =
            "exec \"$0\" login --user nat6 --password-stdin --hold 60 <<<nat6pass >'" + outFile + "' 2>&1";
        setenv("RAVEL_PROXY_INTERVAL_MS", "100", 1);
        execl("/bin/bash", "bash", "-c", command.c_str(), (test::StageDir() + "/ravelctl").c_str(), nullptr);
        _exit(127);
    }
    std::string held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held.find("proxy=") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = os::ReadWholeFile(outFile).value_or("");
    }
    ASSERT_NE(held.find("proxy="), std::string::npos) << held;
    EXPECT_EQ(held.find("proxy=none"), std::string::npos) << held;
    EXPECT_TRUE(HasLine(held, "nat-mode=2")) << held;
    EXPECT_TRUE(HasLine(held, "nat\t0\t4\t" + api_ + "\t9000\t80\t0\twww.nat6.example.org")) << held;

    // The proxy writes its state; ravelctl status shows the table and the proxy.
    std::string status;
    const auto stateDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status.find("proxy\tstate=following") == std::string::npos &&
           std::chrono::steady_clock::now() < stateDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        test::RunCommand({test::StageDir() + "/ravelctl", "status", "nat6"}, &status);
    }
    EXPECT_NE(status.find("proxy\tstate=following"), std::string::npos) << status;
    EXPECT_NE(status.find("proxy\talive=1"), std::string::npos) << status;
    const size_t at = held.find("proxy=") + 6;
    const pid_t proxy = static_cast<pid_t>(std::stol(held.substr(at)));

    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << os::ReadWholeFile(outFile).value_or("");
    EXPECT_FALSE(kill(proxy, 0) == 0 &&
                 os::ReadWholeFile("/proc/" + std::to_string(proxy) + "/stat").value_or("").find(" Z ") ==
                     std::string::npos)
        << "the proxy ends with its client";
}

// A phone verification waits only while a desktop side holds the account's sections: without one it fails at
// once; with one (here the test process) the answer WM_RAVEL_VERIFYSUCCESS completes the login.
TEST_F(RavelctlLoginTest, PhoneVerificationNeedsAndTakesTheDesktopSidesAnswer) {
    std::string out;
    EXPECT_EQ(Login({"--user", "phone1", "--password-stdin"}, "phone1pass", &out), 1) << out;
    EXPECT_TRUE(HasLine(out, "login result=refused")) << out;

    const auto desktop = OpenUserSegments("phone1", false);  // the desktop side holds the sections
    const std::string outFile = root_ + "/phone.out";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string command =
            "exec \"$0\" login --user phone1 --password-stdin <<<phone1pass >'" + outFile + "' 2>&1";
        execl("/bin/bash", "bash", "-c", command.c_str(), (test::StageDir() + "/ravelctl").c_str(), nullptr);
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (desktop->uiMessage.ReadInt() != WM_RAVEL_NEED_VERIFY &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(desktop->uiMessage.ReadInt(), WM_RAVEL_NEED_VERIFY) << os::ReadWholeFile(outFile).value_or("");
    ASSERT_TRUE(desktop->exeMessage.WriteInt(WM_RAVEL_VERIFYSUCCESS));
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    const std::string phone = os::ReadWholeFile(outFile).value_or("");
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << phone;
    EXPECT_TRUE(HasLine(phone, "login result=ok")) << phone;
}

}  // namespace
}  // namespace ravel
