// The client program pelorinDDNS in the network test bed, silent, as the service starts it: the account's
// credentials from a stored profile or from the service's password section, the first submission answered by
// the bed's DNS, a new outside address, a save of an edit, the repair with the DNS answering and stuck, a
// phone verification answered by the desktop side, exit by command and by signal leaving nothing behind, a
// login elsewhere, and no GUI library in the process. Needs root and namespaces (skips without, fails with
// CI=true).
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/account/login.h"
#include "engine/probe/name_resolution.h"
#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return test::Until(pred, timeout, 100ms);
}

using test::ReadText;

bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The sections of this test's prefix in /dev/shm.
std::vector<std::string> OurSections() {
    std::vector<std::string> names;
    const char* prefix = std::getenv("RAVEL_SHM_PREFIX");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (prefix != nullptr && name.starts_with(prefix)) {
            names.push_back(name);
        }
    }
    return names;
}

class ClientBedTest : public test::IsolatedTest {
  protected:
    bool BringUp() {
        bed_ = std::make_unique<test::TestBed>(test::TestBed::Options{});
        if (!bed_->ok()) {
            ADD_FAILURE() << bed_->error();
            return false;
        }
        // Every host the client asks for is a test address.
        CUtility::EnsureRegistryRoot();
        for (const auto& [name, key] :
             {std::pair{"HostFreeCom", "API1"}, std::pair{"HostFreeCn", "API2"},
              std::pair{"HostPaidCom", "API1"}, std::pair{"HostPaidCn", "API2"},
              std::pair{"HostAltLine", "API1"}, std::pair{"HostNatServer", "API1"},
              std::pair{"HostYunServer", "API1"}, std::pair{"HostEchoSecondLine", "API2"},
              std::pair{"HostPing", "API1"}, std::pair{"HostWebCom", "API1"}, std::pair{"HostWebCn", "API1"},
              std::pair{"HostProbe1", "API1"}, std::pair{"HostProbe2", "API1"},
              std::pair{"HostProbe3", "API1"}, std::pair{"HostProbe4", "API1"}}) {
            CUtility::SetRegistryValue("", name, bed_->Value(key));
        }
        CUtility::SetRegistryValue("", "IPEchoPage",
                                   "http://" + bed_->Value("API1") + ":5353/client_ipinfo.php");
        routesBefore_ = Routes();
        return true;
    }

    // The client program in the client namespace, as the service starts it ("<account> -silent").
    test::SpawnedProcess Start(const std::string& account) {
        output_ = root_ + "/client-" + account + ".out";
        return bed_->Spawn("client", {test::StageDir() + "/pelorinDDNS", account, "-silent"}, {}, output_);
    }

    // A ravelctl command (sections and files only: it needs no network); its exit code.
    int Ctl(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& input = {}) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out, {}, input);
    }

    // The desktop side, started before the client: the test holds the account's sections (so a phone
    // verification can be answered) and ravelctl watch takes the codes the client writes.
    test::SpawnedProcess Watch(const std::string& account) {
        desk_ = OpenUserSegments(account, true);
        watchOutput_ = root_ + "/watch-" + account + ".out";
        return bed_->Spawn("client", {test::StageDir() + "/ravelctl", "watch", account, "--global"}, {},
                           watchOutput_);
    }

    bool Submitted(const std::string& zoneHost, const std::string& address) const {
        for (const auto& submission : bed_->AcceptedSubmissions()) {
            if (submission.domain.find(zoneHost + "," + address + ",") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::string SubmissionTexts() const {
        std::string text;
        for (const auto& submission : bed_->AcceptedSubmissions()) {
            text += submission.domain + "\n";
        }
        return text;
    }

    std::string Answer(const std::string& name) const {
        std::string address;
        (void)bed_->In("client", [&] { (void)QueryNameServer(bed_->Value("DNS"), name, address); });
        return address;
    }

    // refsvc's request log entries of path.
    std::vector<Json::Value> Requests(const std::string& path) const {
        Json::Value log;
        std::istringstream in(bed_->Control("GET", "/log").body);
        Json::CharReaderBuilder builder;
        std::string errors;
        std::vector<Json::Value> entries;
        if (!Json::parseFromStream(builder, in, &log, &errors)) {
            ADD_FAILURE() << errors;
            return entries;
        }
        for (const auto& entry : log["entries"]) {
            if (entry["path"].asString() == path) {
                entries.push_back(entry);
            }
        }
        return entries;
    }

    // The client host's IPv4 routes, every table (the kernel's IPv6 link-local routes come and go by
    // themselves).
    std::string Routes() const {
        std::string out;
        (void)test::RunCommand(
            {"/usr/sbin/ip", "-4", "-n", bed_->Value("NS_CLIENT"), "route", "show", "table", "all"}, &out);
        return out;
    }

    // The last lines of every log file of the state folder, for failure messages.
    std::string Logs() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(state_, ec)) {
            if (entry.path().extension() != ".log") {
                continue;
            }
            const std::string log = ReadText(entry.path().string());
            text += "---- " + entry.path().filename().string() + "\n" +
                    log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        return text;
    }

    // Ends the client with how (a signal, or WM_RAVEL_EXIT through the message section) and checks that it
    // exits 0 promptly and leaves no process, section or route of its own.
    void ExpectCleanExit(test::SpawnedProcess& client, const std::string& account, bool bySignal) {
        const pid_t pid = client.pid();
        if (bySignal) {
            ASSERT_TRUE(client.Signal(SIGTERM));
        } else {
            ASSERT_EQ(Ctl({"send", account, "WM_RAVEL_EXIT", "--global"}), 0);
        }
        const auto code = client.Wait(15000);
        ASSERT_TRUE(code.has_value()) << ReadText(output_);
        EXPECT_EQ(*code, 0) << ReadText(output_);
        // The process group is gone (a proxy client or helper of the program would be in it).
        EXPECT_NE(::kill(-pid, 0), 0);
        if (watch_.ok() && !watch_.reaped()) {
            watch_.Stop();
        }
        password_.reset();
        desk_.reset();
        EXPECT_TRUE(OurSections().empty()) << testing::PrintToString(OurSections());
        EXPECT_EQ(Routes(), routesBefore_);
    }

    std::unique_ptr<test::TestBed> bed_;
    std::string output_;
    std::string watchOutput_;
    std::string routesBefore_;
    test::SpawnedProcess watch_;
    std::unique_ptr<CShareMem> password_;
    std::unique_ptr<UserSegments> desk_;  // the desktop side's hold on the account's sections  // the
                                          // service's "DDNSPassword" section, while a case needs it
};

// The two ways the service's client finds its password: the stored profile of the account, and the service's
// password section of it. Either logs in and submits the outside address, which the bed's DNS then answers;
// status and watch show it; the exit (by command, then by signal) leaves nothing behind.
TEST_F(ClientBedTest, TheServiceStartedClientLogsInAndPublishesTheOutsideAddress) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    struct Case {
        std::string account;
        std::string zoneHost;  // the record's name and zone as submitted ("www" of the first zone)
        std::string name;
        bool profile;  // else the service's password section
        bool bySignal;
    };
    const std::vector<Case> cases = {
        {"enterprise1", "www", "www.ent1.example.com", true, false},
        {"vip1", "www", "www.vip1.example.com", false, true},
    };
    const std::string outside = bed_->Value("OUTSIDE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        ASSERT_EQ(bed_->Control("DELETE", "/log").status, 200);
        if (c.profile) {
            ASSERT_EQ(Ctl({"profile", "add", "--user", c.account, "--password-stdin"}, nullptr,
                          c.account + "pass\n"),
                      0);
        } else {
            password_ = OpenServiceAccountPassword(c.account);
            ASSERT_TRUE(password_->HasData());
            ASSERT_TRUE(password_->WriteText(c.account + "pass"));
        }
        watch_ = Watch(c.account);
        auto client = Start(c.account);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(Until([&] { return Submitted(c.zoneHost, outside); }, 60s)) << ReadText(output_);
        EXPECT_TRUE(Until([&] { return Answer(c.name) == outside; }, 10s));
        std::string status;
        EXPECT_TRUE(Until(
            [&] {
                return Ctl({"status", c.account, "--global"}, &status) == 0 &&
                       status.find(outside) != std::string::npos;
            },
            10s))
            << status;
        // The desktop side saw the login's codes (10: logged in, then the refreshes' 8 and 9).
        EXPECT_TRUE(Until([&] { return HasLine(ReadText(watchOutput_), "10\tWM_RAVEL_LOGIN_SUCCESS"); }, 5s))
            << ReadText(watchOutput_);
        ExpectCleanExit(client, c.account, c.bySignal);
        if (c.profile) {
            ASSERT_EQ(Ctl({"profile", "remove", "--user", c.account}), 0);
        }
    }
}

// "ChangeCheckMethod" "1": the echo alone finds a new outside address within two check intervals (10 s for
// rank 3) and the time-outs.
TEST_F(ClientBedTest, ANewOutsideAddressIsSubmittedWithinTwoCheckIntervals) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    CUtility::SetRegistryValue("enterprise1", "ChangeCheckMethod", "1");
    ASSERT_EQ(
        Ctl({"profile", "add", "--user", "enterprise1", "--password-stdin"}, nullptr, "enterprise1pass\n"),
        0);
    watch_ = Watch("enterprise1");
    auto client = Start("enterprise1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(Until([&] { return Submitted("www", bed_->Value("OUTSIDE")); }, 60s)) << ReadText(output_);
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(bed_->SetOutsideAddress("203.0.113.77"));
    ASSERT_TRUE(Until([&] { return Submitted("www", "203.0.113.77"); }, 25s)) << ReadText(output_);
    RecordProperty("change_to_submission_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - changed)
                                        .count()));

    // An edit saved by the desktop side is submitted (a record takes the edited address when the edit marks
    // it local).
    ASSERT_EQ(Ctl({"edit", "enterprise1", "--zone", "ent1.example.com", "--host", "www", "--address",
                   "198.51.100.77", "--served", "1", "--local", "1", "--global"}),
              0);
    ASSERT_EQ(Ctl({"send", "enterprise1", "WM_RAVEL_BTN_SAVE", "--global"}), 0);
    EXPECT_TRUE(Until([&] { return Submitted("www", "198.51.100.77"); }, 20s)) << SubmissionTexts();
    ExpectCleanExit(client, "enterprise1", true);
}

// The repair (0x2413 from another program of the suite): confirmed by the DNS, 20; with the DNS stuck on the
// old address, 21 after its tries.
TEST_F(ClientBedTest, TheRepairIsConfirmedOrNotByTheDns) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    ASSERT_EQ(
        Ctl({"profile", "add", "--user", "enterprise1", "--password-stdin"}, nullptr, "enterprise1pass\n"),
        0);
    watch_ = Watch("enterprise1");
    auto client = Start("enterprise1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(Until([&] { return Submitted("www", bed_->Value("OUTSIDE")); }, 60s)) << ReadText(output_);
    ASSERT_TRUE(Until([&] { return Answer("www.ent1.example.com") == bed_->Value("OUTSIDE"); }, 10s));

    ASSERT_EQ(Ctl({"send", "enterprise1", "0x2413", "--global"}), 0);
    EXPECT_TRUE(Until([&] { return HasLine(ReadText(watchOutput_), "20\tWM_RAVEL_REPAIR_SUCCESS"); }, 30s))
        << ReadText(watchOutput_) << ReadText(output_);

    ASSERT_EQ(bed_->Control("POST", "/dns", R"({"stuck": true})").status, 200);
    ASSERT_TRUE(bed_->SetOutsideAddress("203.0.113.79"));
    ASSERT_EQ(Ctl({"send", "enterprise1", "0x2413", "--global"}), 0);
    EXPECT_TRUE(Until([&] { return HasLine(ReadText(watchOutput_), "21\tWM_RAVEL_REPAIR_FAILED"); }, 60s))
        << ReadText(watchOutput_) << ReadText(output_);
    ExpectCleanExit(client, "enterprise1", false);
}

// phone1's login asks for a phone verification: the desktop side holds the message section, is told (22)
// and answers WM_RAVEL_VERIFYSUCCESS; the login completes and the address is submitted.
TEST_F(ClientBedTest, APhoneVerificationIsAnsweredByTheDesktopSide) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    password_ = OpenServiceAccountPassword("phone1");
    ASSERT_TRUE(password_->WriteText("phone1pass"));
    watch_ = Watch("phone1");
    auto client = Start("phone1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(Until([&] { return HasLine(ReadText(watchOutput_), "22\tWM_RAVEL_NEED_VERIFY"); }, 30s))
        << ReadText(watchOutput_) << ReadText(output_);
    EXPECT_TRUE(bed_->AcceptedSubmissions().empty());
    ASSERT_EQ(Ctl({"send", "phone1", "WM_RAVEL_VERIFYSUCCESS", "--global"}), 0);
    EXPECT_TRUE(Until([&] { return Submitted("www", bed_->Value("OUTSIDE")); }, 60s)) << ReadText(output_);
    ExpectCleanExit(client, "phone1", true);
}

// A login elsewhere ends this client's session: its next submission gets "05", the client leaves the NoCache
// marker and exits 0, and its next login asks the servers without their cache (time=).
TEST_F(ClientBedTest, ALoginElsewhereEndsTheClientAndTheNextLoginSkipsTheCache) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    ASSERT_EQ(
        Ctl({"profile", "add", "--user", "enterprise1", "--password-stdin"}, nullptr, "enterprise1pass\n"),
        0);
    watch_ = Watch("enterprise1");
    auto client = Start("enterprise1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(Until([&] { return Submitted("www", bed_->Value("OUTSIDE")); }, 60s)) << ReadText(output_);

    // Another machine logs the account in (the bed's client namespace stands for it).
    const std::string passwordFile = root_ + "/password";
    std::ofstream(passwordFile) << "enterprise1pass\n";
    auto other = bed_->Spawn("client",
                             {"/bin/sh", "-c",
                              "exec \"$0\" login --user enterprise1 --password-stdin --account "
                              "elsewhere < \"$1\"",
                              test::StageDir() + "/ravelctl", passwordFile},
                             {}, root_ + "/other.out");
    ASSERT_EQ(other.Wait(30000), std::optional<int>(0)) << ReadText(root_ + "/other.out") << Logs();
    ASSERT_EQ(bed_->Control("DELETE", "/log").status, 200);

    ASSERT_TRUE(bed_->SetOutsideAddress("203.0.113.78"));
    const auto code = client.Wait(60000);
    ASSERT_TRUE(code.has_value()) << ReadText(output_);
    EXPECT_EQ(*code, 0);
    bool refused = false;
    for (const auto& entry : Requests("client_saveDomainList.php")) {
        refused = refused || entry["reply"].asString() == "05";
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(os::PathExists(os::StateFile(kNoCacheFile)));
    watch_.Stop();
    desk_.reset();  // no desktop side from here on

    ASSERT_EQ(bed_->Control("DELETE", "/log").status, 200);
    auto again = Start("enterprise1");
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(Until([&] { return !Requests("client_login.php").empty(); }, 30s));
    EXPECT_NE(Requests("client_login.php")[0]["target"].asString().find("&time="), std::string::npos);
    ASSERT_TRUE(again.Signal(SIGTERM));
    EXPECT_EQ(again.Wait(15000), std::optional<int>(0)) << Logs();
}

// The program carries no GUI library: neither linked nor loaded in a silent run.
TEST_F(ClientBedTest, NoGuiLibraryIsLinkedOrLoaded) {
    std::string dynamic;
    ASSERT_EQ(test::RunCommand({"/usr/bin/readelf", "-d", test::StageDir() + "/pelorinDDNS"}, &dynamic), 0)
        << dynamic;
    EXPECT_EQ(dynamic.find("Qt"), std::string::npos) << dynamic;

    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    password_ = OpenServiceAccountPassword("free1");
    ASSERT_TRUE(password_->WriteText("free1pass"));
    watch_ = Watch("free1");
    auto client = Start("free1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(Until([&] { return Submitted("www", bed_->Value("OUTSIDE")); }, 60s)) << ReadText(output_);
    const std::string maps = ReadText("/proc/" + std::to_string(client.pid()) + "/maps");
    EXPECT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("Qt"), std::string::npos);
    ExpectCleanExit(client, "free1", true);
}

// The service with real clients: two listed accounts log in; a client killed is started again and logs in
// again (the time to its new login is recorded); the stop ends both and leaves no client, section or route
// of ours. The service runs as its unit runs it: no new privileges, the unit's capability bounding set.
TEST_F(ClientBedTest, TheServiceRunsRealClientsRestartsAKilledOneAndLeavesNothingAtItsStop) {
    RAVEL_REQUIRE_NAMESPACES();
    if (!os::PathExists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs setpriv";
    }
    ASSERT_TRUE(BringUp());
    // A private copy of the programs: the service ends leftover clients of its own folder at start, which
    // must not reach clients that others run from the staging folder.
    const std::string prog = root_ + "/prog";
    test::CopyStage(prog);
    chmod(root_.c_str(), 0755);
    chmod(prog.c_str(), 0755);
    const std::string unit = ReadText(prog + "/RavelService.service.in");
    const size_t at = unit.find("\nCapabilityBoundingSet=");
    ASSERT_NE(at, std::string::npos);
    std::istringstream caps(unit.substr(at + 23, unit.find('\n', at + 1) - at - 23));
    std::string bounding = "-all";
    for (std::string cap; caps >> cap;) {
        CUtility::ToLowerInPlace(cap);
        bounding += ",+" + cap.substr(4);  // without "cap_"
    }
    for (const std::string account : {"enterprise1", "free1"}) {
        ASSERT_EQ(Ctl({"profile", "add", "--user", account, "--password-stdin"}, nullptr, account + "pass\n"),
                  0);
    }
    CUtility::SetRegistryValue("", "ServiceUserList", "enterprise1,free1,");
    ASSERT_EQ(bed_->Control("DELETE", "/log").status, 200);
    const auto logins = [&](const std::string& user) {
        size_t n = 0;
        for (const auto& entry : Requests("client_login.php")) {
            n += entry["query"]["user_name"].asString() == user ||
                         entry["body"].asString().find("user_name=" + user) != std::string::npos
                     ? 1
                     : 0;
        }
        return n;
    };
    output_ = root_ + "/service.out";
    auto service =
        bed_->Spawn("client",
                    {"/usr/bin/setpriv", "--no-new-privs", "--bounding-set=" + bounding, "--inh-caps=-all",
                     prog + "/RavelService", "-debug"},
                    {"RAVEL_SERVICE_TIMINGS=check=50,first=200,max=800,quick=60000,grace=2000"}, output_);
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(Until([&] { return logins("enterprise1") >= 1 && logins("free1") >= 1; }, 60s))
        << ReadText(output_) << Logs();
    const std::string outside = bed_->Value("OUTSIDE");
    EXPECT_TRUE(Until([&] { return Submitted("www", outside); }, 30s)) << SubmissionTexts();

    // Slot 0's client killed: a new one (another pid) logs in again.
    std::optional<ServiceSlotSections> slot;
    slot.emplace(0, SectionOpen::kExistingOnly);
    ASSERT_TRUE(slot->processID.HasData());
    const int first = slot->processID.ReadInt();
    ASSERT_GT(first, 0);
    const size_t before = logins("enterprise1");
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(Until([&] { return logins("enterprise1") > before; }, 30s)) << ReadText(output_) << Logs();
    RecordProperty("killed_client_to_login_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - killed)
                                        .count()));
    const int second = slot->processID.ReadInt();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    // The stop: the service ends its clients and itself; nothing of ours is left.
    ASSERT_TRUE(service.Signal(SIGTERM));
    const auto code = service.Wait(20000);
    ASSERT_TRUE(code.has_value()) << ReadText(output_);
    EXPECT_EQ(*code, 0) << ReadText(output_);
    for (const auto& process : os::ListProcesses()) {
        EXPECT_NE(process.path, prog + "/pelorinDDNS") << "client " << process.pid << " left";
    }
    EXPECT_EQ(Routes(), routesBefore_);
    slot.reset();
    EXPECT_EQ(OurSections(), std::vector<std::string>{}) << "sections left behind";
}

}  // namespace
}  // namespace ravel
