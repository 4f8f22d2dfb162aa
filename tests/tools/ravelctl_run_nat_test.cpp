// ravelctl run in the network test bed, the worker's harder paths end to end: a service that refuses every
// connection for 30 s, a VPN address that conflicts with another link of the machine (the group change,
// accepted and refused), and the notice page of an account whose info code asks for it. Needs root and
// namespaces (skips without, fails with CI=true).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/records.h"
#include "ipc/share_mem.h"
#include "ipc/user_segments.h"
#include "platform/linux/hive.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return test::Until(pred, timeout, 50ms);
}

using test::ReadText;

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << " in " << text;
    return value;
}

class RavelctlRunNatTest : public test::IsolatedTest {
  protected:
    bool BringUp() {
        bed_ = std::make_unique<test::TestBed>(test::TestBed::Options{});
        if (!bed_->ok()) {
            ADD_FAILURE() << bed_->error();
            return false;
        }
        CUtility::EnsureRegistryRoot();
        for (const auto& [name, key] : {std::pair{"HostFreeCom", "API1"}, std::pair{"HostFreeCn", "API2"},
                                        std::pair{"HostPaidCom", "API1"}, std::pair{"HostPaidCn", "API2"},
                                        std::pair{"HostProbe1", "API1"}, std::pair{"HostProbe2", "API1"},
                                        std::pair{"HostProbe3", "API1"}, std::pair{"HostProbe4", "API1"}}) {
            CUtility::SetRegistryValue("", name, bed_->Value(key));
        }
        // The VPN module's adapter is the bed's tunnel link: the client's login checks that it is installed
        // before it goes on for a VPN account.
        return os::HiveWrite(CUtility::GetRegistryRoot() + "\\VpnClient", "LinkName", "Ravel");
    }

    // The tunnel link the VPN module follows, with addr, and a second link holding another 10.x address.
    bool ConflictingLinks() {
        return bed_->Tunnel(true) && bed_->SetTunnelAddress("10.66.0.2") && bed_->Tunnel(true, "Lan2") &&
               bed_->SetTunnelAddress("10.1.2.3", "Lan2");
    }

    // Starts ravelctl run (silent) for user in the client namespace, the password read from a file.
    test::SpawnedProcess Run(const std::string& user, const std::string& password, int seconds) {
        const std::string passwordFile = root_ + "/password";
        std::ofstream(passwordFile) << password << "\n";
        output_ = root_ + "/run.out";
        return bed_->Spawn(
            "client",
            {"/bin/sh", "-c",
             "exec \"$0\" run --user \"$1\" --password-stdin --silent --seconds \"$2\" < \"$3\"",
             test::StageDir() + "/ravelctl", user, std::to_string(seconds), passwordFile},
            {}, output_);
    }

    std::string Output() const { return ReadText(output_); }
    bool Printed(const std::string& line) const { return Output().find(line + "\n") != std::string::npos; }

    bool Submitted(const std::string& address) const {
        for (const auto& submission : bed_->AcceptedSubmissions()) {
            if (submission.domain.find("," + address + ",") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void AddFault(const Json::Value& fault) const {
        Json::StreamWriterBuilder writer;
        ASSERT_EQ(bed_->Control("POST", "/faults", Json::writeString(writer, fault)).status, 200);
    }

    Json::Value Account(const std::string& user) const {
        return ParseJson(bed_->Control("GET", "/state").body)["accounts"][user];
    }

    // Every debug-log line of the state folder (the client's log files) that contains what.
    size_t DebugLines(const std::string& what) const {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(state_)) {
            if (entry.path().extension() == ".log" && entry.path().filename() != "tarsel.log") {
                count += Count(ReadText(entry.path()), what);
            }
        }
        return count;
    }

    std::unique_ptr<test::TestBed> bed_;
    std::string output_;
};

// The service refuses every connection and datagram for 30 s while the outside address changes. With
// "ChangeCheckMethod" on, every check goes back to detection by the echo, which fails at once: the worker
// backs off (2, 4, 8 s, then its 10 s interval) instead of spinning, one REDIAL entry per attempt, and
// submits the new address within one interval of the service's return.
TEST_F(RavelctlRunNatTest, ARefusingServiceIsRetriedWithBackOffAndTheChangeFollowsItsReturn) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    CUtility::SetRegistryValue("enterprise1", "isLog", "1");
    CUtility::SetRegistryValue("enterprise1", "ChangeCheckMethod", "1");
    auto run = Run("enterprise1", "enterprise1pass", 150);
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(Until([&] { return Submitted(bed_->Value("OUTSIDE")); }, 30s)) << Output();

    Json::Value refuse;
    refuse["mode"] = "refuse";
    refuse["seconds"] = 30;
    AddFault(refuse);
    const auto refusedAt = SteadyClock::now();
    ASSERT_TRUE(bed_->SetOutsideAddress("203.0.113.61"));
    std::this_thread::sleep_for(30s - (SteadyClock::now() - refusedAt));
    const std::string log = ReadText(state_ + "/tarsel.log");
    const size_t redials = Count(log, "网络连接中断");
    EXPECT_GE(redials, 1u) << log;
    EXPECT_LE(redials, 6u) << log;

    const auto back = SteadyClock::now();
    ASSERT_TRUE(Until([&] { return Submitted("203.0.113.61"); }, 15s)) << Output();
    RecordProperty(
        "recovery_to_submission_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - back).count()));
    EXPECT_LE(Count(ReadText(state_ + "/tarsel.log"), "网络连接中断"), 6u);
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(10000), std::optional<int>(1)) << Output();
}

// The VPN address lies in the range of another link's address: the worker logs out, the service moves the
// account from group pl_ddns2 to pl_ddns1, the module is logged in again (to the new group) and the tunnel
// address is published; the client goes on running.
TEST_F(RavelctlRunNatTest, AnAddressConflictMovesTheAccountToTheOtherGroup) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(ConflictingLinks());
    ASSERT_EQ(Account("nat4")["nat_channel"].asInt(), 2);
    auto run = Run("nat4", "nat4pass", 120);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(Until([&] { return Account("nat4")["nat_channel"].asInt() == 1; }, 30s)) << Output();
    EXPECT_TRUE(Until([&] { return Submitted("10.66.0.2"); }, 30s)) << Output();
    // The controller prints on the status message that follows the submission, on its own thread.
    EXPECT_TRUE(Until([&] { return Printed("vpn 10.66.0.2"); }, 15s)) << Output();
    EXPECT_EQ(DebugLines("LogInVPN login to group [pl_ddns2]"), 1u);
    EXPECT_EQ(DebugLines("LogInVPN login to group [pl_ddns1]"), 1u);
    EXPECT_FALSE(Printed("ui-message 24")) << Output();
    EXPECT_FALSE(run.Wait(0).has_value()) << "the client goes on after a group change\n" << Output();
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(10000), std::optional<int>(1)) << Output();
}

// The same conflict with the group change refused: the desktop side is told (code 24), the client is told to
// exit and ends with 1, and nothing is published.
TEST_F(RavelctlRunNatTest, ARefusedGroupChangeTellsTheDesktopAndExits) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(ConflictingLinks());
    Json::Value refused;
    refused["mode"] = "code";
    refused["path"] = "setNatDdnsChannel.php";
    refused["code"] = "03";
    AddFault(refused);
    auto run = Run("nat4", "nat4pass", 120);
    ASSERT_TRUE(run.ok());
    const auto code = run.Wait(60000);
    ASSERT_TRUE(code.has_value()) << Output();
    EXPECT_EQ(*code, 1) << Output();
    const std::string out = Output();
    EXPECT_NE(out.find("login result=ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ui-message 24\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit-command\n"), std::string::npos) << out;
    EXPECT_EQ(Account("nat4")["nat_channel"].asInt(), 2);
    EXPECT_FALSE(Submitted("10.66.0.2"));
}

// An account whose info code asks for the notice page: its key block lands in record 0 of "UserCheckID"
// and "ShowHtmlFlag" reads 12, as the desktop side finds them.
TEST_F(RavelctlRunNatTest, TheNoticePageGetsTheAccountsKeys) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    auto run = Run("vip1", "vip1pass", 60);
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(Until([&] { return Printed("login result=ok"); }, 30s)) << Output();
    // The desktop side's view of the silent client's (global) sections, opened while the client holds them.
    const auto desktop = OpenUserSegments("vip1", true, SectionOpen::kExistingOnly);
    ASSERT_TRUE(desktop->showHtmlFlag.HasData());
    ASSERT_TRUE(Until([&] { return desktop->showHtmlFlag.ReadInt() == 12; }, 10s));
    LoginKeys keys{};
    ASSERT_TRUE(desktop->userCheckID.Read(0, keys));
    const std::string sid = Account("vip1")["sid"].asString();
    EXPECT_FALSE(sid.empty());
    EXPECT_EQ(keys.Sid(), sid);
    EXPECT_EQ(std::string(keys.Key()).substr(0, 1), "1") << "the info code that asked for the page";
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(10000), std::optional<int>(1)) << Output();
}

}  // namespace
}  // namespace ravel
