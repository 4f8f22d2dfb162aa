// The account's NAT channel steps against the reference service: the channel marks of a NAT user, the
// mapping tables as a second process (ravelctl) sees them in "NatMapInfo", exact mapping replies, the
// clearing at login, and the group check with its codes, messages and operation-log entries.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/account/user.h"
#include "engine/nat/nat_channels.h"
#include "engine/net/current_server.h"
#include "ipc/user_segments.h"
#include "platform/utility.h"
#include "protocol/ddns_server_api.h"
#include "protocol/server_messages.h"
#include "tests/ipc/child_process.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Segments are opened under this name and "ravelctl status" is run with it, so the test process
// and ravelctl look at the same sections.
constexpr const char* kAccount = "natclient";  // the account argument the sections are named after
// The page _ParseNATMobileDomains asks for; a fault on it scripts the reply that parse sees.
constexpr const char* kMobilePage = "client_getNatNoclientDomainList.php";
// The page _ParseNATYunDomains asks for; a fault on it scripts the reply that parse sees.
constexpr const char* kYunPage = "client_getNatYunclientDomainList.php";

// One reference service serves the whole suite. Each test resets that service and sets the
// process-wide NAT mode, current server and user segments itself, so no test inherits them from
// another.
class NatChannelsTest : public test::IsolatedTest {
  protected:
    // The service listens on both addresses: api_ is the default server for logins and NAT pages,
    // and other_ lets a test move the current server and then check which address was asked.
    static void SetUpTestSuite() {
        api_ = test::LoopbackAddress(31);
        other_ = test::LoopbackAddress(32);
        svc_ =
            std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{{api_, other_}, {}, {}, {}});
    }
    // The service process ends with the suite; between tests it is only reset.
    static void TearDownTestSuite() { svc_.reset(); }

    void SetUp() override {
        IsolatedTest::SetUp();
        // A service that failed to start fails every test here, with its error, rather than in a
        // later request.
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        // Resets the service before each test so faults and log entries set by an earlier test do
        // not carry over.
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        CUtility::EnsureRegistryRoot();
        LoadServerMessageTexts();
        // The NAT mode and both current-server records are globals; TearDown clears each again, so
        // every test starts at kNatModeNone with api_ as the server.
        SetNatMode(kNatModeNone);
        m_CurSvrIpAndAdaptor.SetServerIp(api_);
        SetCurrentServerAddress(api_);
        // The NAT parses write their mapping table into these sections;
        // WithoutSectionsTheTableIsEmptyAndNothingBreaks shows what happens when none are set.
        SetUserSegments(OpenUserSegments(kAccount, false));
        // The account keeps its operation log in state_/tarsel.log, which the group-check test
        // reads back.
        user_ = std::make_unique<CUser>(state_ + "/tarsel.log");
    }
    void TearDown() override {
        // The account is destroyed before the segments and globals it was built against are reset.
        user_.reset();
        SetUserSegments(nullptr);
        // Clearing the hooks stops a hook that captured a test's local counter
        // (ALoginClearsTheNatStateOfTheAccountBefore) from running after that local is gone.
        SetNatProxyHooks({});
        SetNatMode(kNatModeNone);
        m_CurSvrIpAndAdaptor.SetServerIp("");
        SetCurrentServerAddress("");
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }

    // Logs name in through the web API and fills the account as login does.
    void LogIn(const std::string& name, const std::string& password) {
        // A fresh API client bound to api_ only, whatever the current server has been moved to.
        CDDNSServerApi api({api_});
        std::string reply;
        ASSERT_TRUE(api.Login(name, password, false, reply)) << reply;
        std::string message;
        // A reply that arrived but carries a server error code fails here, printing the mapped
        // message, before anything is parsed into the account.
        ASSERT_TRUE(ErrorToClientMsg(reply, message)) << message;
        user_->SetLoggedInUser(name, password);
        user_->ParseLoginKeys(reply);
        // The NAT parses mark records of this domain list, so it must be loaded before any of them
        // runs.
        user_->ParseDomainList(reply);
    }
    // Scripts the service so that requests for page get reply verbatim; tests clear faults with
    // DELETE /faults when they need the normal answer back.
    static void AddFault(const std::string& page, const std::string& reply) {
        Json::Value fault;
        fault["path"] = page;
        fault["mode"] = "reply";
        fault["reply"] = reply;
        Json::StreamWriterBuilder w;
        ASSERT_EQ(svc_->Control("POST", "/faults", Json::writeString(w, fault)).status, 200);
    }
    // Parses the service's request log; each entry carries at least the server address it was
    // reached on and the request target.
    static Json::Value LogEntries() {
        Json::Value log;
        std::istringstream in(svc_->Control("GET", "/log").body);
        Json::CharReaderBuilder builder;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &log, &errors)) << errors;
        return log["entries"];
    }
    // The "nat" lines "ravelctl status" prints for the account: what another process sees.
    static std::vector<std::string> SeenByRavelctl() {
        std::string out;
        EXPECT_EQ(test::RunCommand({test::StageDir() + "/ravelctl", "status", kAccount}, &out), 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("nat\t", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::unique_ptr<CUser> user_;
    static inline std::string api_;
    static inline std::string other_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;
};

// A NAT user: the channel request must go to the server current at parse time, not to the one used
// for login.
TEST_F(NatChannelsTest, NatUserNamesGetTheirChannelFromTheCurrentServer) {
    LogIn("nat4", "nat4pass");
    m_CurSvrIpAndAdaptor.SetServerIp(other_);
    SetCurrentServerAddress(other_);
    // Dropping the log here removes the login request, so the single entry left is the channel
    // request.
    ASSERT_EQ(svc_->Control("DELETE", "/log").status, 200);
    user_->_ParseNATDomains();

    EXPECT_EQ(GetNatMode(), kNatModeUser);
    // The channel number from the reply becomes the name "pl_ddns" followed by that number, both
    // on the account and on each matching record.
    EXPECT_EQ(user_->GetChannelName(), "pl_ddns2");
    for (const char* host : {"www", "web"}) {
        const auto record = user_->FindDomain("nat4.example.com", host);
        ASSERT_TRUE(record) << host;
        EXPECT_EQ(record->natChannel, 1) << host;
        EXPECT_STREQ(record->channelName, "pl_ddns2") << host;
    }
    const Json::Value entries = LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    // The port 5353 comes from the service, and other_ shows the request followed the moved
    // current server.
    EXPECT_EQ(entries[0]["server"].asString(), other_ + ":5353") << "asked the current server only";
    // The domain names are sent as host.zone, joined by commas, with an empty ptype.
    EXPECT_EQ(entries[0]["target"].asString(),
              "/client_getNatDomainList.php?DomainNames=www.nat4.example.com,web.nat4.example.com&ptype=");
}

TEST_F(NatChannelsTest, ChannelListMarksEveryMatchingRecordAndSkipsBadEntries) {
    LogIn("enterprise1", "enterprise1pass");
    // Among the entries, "nonsense" has no comma and ".ent1.example.com" has an empty host label;
    // the test expects both to be skipped while the valid entries still apply.
    AddFault("client_getNatDomainList.php",
             "APIResult;www.ent1.example.com,3;nonsense;.ent1.example.com,4;NULL.ent1.example.net,5;"
             "ftp.ent1.example.com,6;");
    user_->_ParseNATDomains();
    EXPECT_EQ(GetNatMode(), kNatModeUser);
    // The account's channel comes from the first entry (3), not from a later one.
    EXPECT_EQ(user_->GetChannelName(), "pl_ddns3");
    const struct {
        const char* zone;
        const char* host;
        int natChannel;
        const char* channel;
    } expected[] = {
        {"ent1.example.com", "www", 1, "pl_ddns3"},
        {"ent1.example.com", "mail", 0, ""},
        {"ent1.example.net", "NULL", 1, "pl_ddns5"},
    };
    for (const auto& e : expected) {
        const auto record = user_->FindDomain(e.zone, e.host);
        ASSERT_TRUE(record) << e.host;
        EXPECT_EQ(record->natChannel, e.natChannel) << e.host;
        EXPECT_STREQ(record->channelName, e.channel) << e.host;
    }
    // No free slot was marked by the entry without a host label.
    for (const auto& group : user_->GetDomainGroups()) {
        if (group) {
            for (const auto& record : group->records) {
                EXPECT_TRUE(!record.IsFree() || record.natChannel == 0);
            }
        }
    }
}

// A refused request ("Result:03") leaves the mode, the channel name set before it and every
// record's channel as they were.
TEST_F(NatChannelsTest, FailedChannelRequestChangesNothing) {
    LogIn("nat4", "nat4pass");
    user_->SetChannelName("pl_ddns9");
    AddFault("client_getNatDomainList.php", "Result:03");
    user_->_ParseNATDomains();
    EXPECT_EQ(GetNatMode(), kNatModeNone);
    EXPECT_EQ(user_->GetChannelName(), "pl_ddns9");
    EXPECT_EQ(user_->FindDomain("nat4.example.com", "www")->natChannel, 0);
}

TEST_F(NatChannelsTest, MappingTablesAreSeenByASecondProcess) {
    const struct {
        const char* user;
        const char* password;
        bool yun;
        int mode;
        const char* channel;
        std::vector<std::string> lines;
    } cases[] = {
        {"nat5",
         "nat5pass",
         false,
         kNatModeNoClient,
         "pl_ddns1",
         {"nat\t0\t1\t198.51.100.30\t8080\t80\t0\tnat5.example.net",
          "nat\t1\t1\t198.51.100.30\t2222\t22\t1\tssh.nat5.example.net"}},
        {"nat6",
         "nat6pass",
         true,
         kNatModeYunClient,
         "pl_ddns4",
         {"nat\t0\t4\t" + api_ + "\t9000\t80\t0\twww.nat6.example.org"}},  // "api": the service's address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // Clearing first proves the lines below were written by this case's parse, not left over
        // from the previous case.
        user_->ClearNatState();
        EXPECT_EQ(SeenByRavelctl(), std::vector<std::string>{});
        LogIn(c.user, c.password);
        c.yun ? user_->_ParseNATYunDomains() : user_->_ParseNATMobileDomains();
        EXPECT_EQ(GetNatMode(), c.mode);
        EXPECT_EQ(user_->GetChannelName(), c.channel);
        EXPECT_EQ(SeenByRavelctl(), c.lines);
        const NatMapTable table = ReadNatMapTable();
        // FirstNatMapping gives the index of the first used entry, and kNatMapTableEntries when
        // there is none, so 0 means slot 0 was filled.
        EXPECT_EQ(FirstNatMapping(table), 0u);
        EXPECT_EQ(std::string(table[0].Address()), c.yun ? api_ : "198.51.100.30");
    }
}

// Each case first rebuilds a known good state, then applies one reply, and checks which part of
// that state survives.
TEST_F(NatChannelsTest, ExactMappingReplies) {
    LogIn("nat5", "nat5pass");
    const std::string good =
        "Result:00a.example,2,198.51.100.30,8080,80,0;b.example,2,198.51.100.31,2222,22,1";
    const std::vector<std::string> goodLines = {"nat\t0\t2\t198.51.100.30\t8080\t80\t0\ta.example",
                                                "nat\t1\t2\t198.51.100.31\t2222\t22\t1\tb.example"};
    std::string eleven = "Result:00";
    std::vector<std::string> tenLines;
    for (int n = 0; n < 11; ++n) {
        eleven += "n" + std::to_string(n) + "," + std::to_string(n + 1) + ",192.0.2." +
                  std::to_string(n + 1) + "," + std::to_string(n) + ";";
        if (n < 10) {
            tenLines.push_back("nat\t" + std::to_string(n) + "\t" + std::to_string(n + 1) + "\t192.0.2." +
                               std::to_string(n + 1) + "\t" + std::to_string(n) + "\t0\t0\tn" +
                               std::to_string(n));
        }
    }
    const struct {
        const char* what;
        std::string reply;
        int mode;             // the NAT mode afterwards (the good parse before each case set 1)
        const char* channel;  // the channel name afterwards (pl_ddns2 before)
        std::vector<std::string> lines;
    } cases[] = {
        {"short entry after a good parse",
         good + ";c.example,2,198.51.100.32",
         kNatModeNoClient,
         "pl_ddns2",
         {}},
        {"six-character address",
         "Result:00c.example,7,1.2.34,1,2,3;d.example,8,198.51.100.33,4,5,6",
         kNatModeNoClient,
         "pl_ddns8",
         {"nat\t0\t8\t198.51.100.33\t4\t5\t6\td.example"}},
        {"1.2.3.4",
         "Result:00e.example,9,1.2.3.4,1,2,3",
         kNatModeNoClient,
         "pl_ddns9",
         {"nat\t0\t9\t1.2.3.4\t1\t2\t3\te.example"}},
        {"eleven entries", eleven, kNatModeNoClient, "pl_ddns1", tenLines},
        {"trailing ';'", good + ";", kNatModeNoClient, "pl_ddns2", goodLines},
        {"an empty list", "Result:00", kNatModeNoClient, "pl_ddns2", {}},
        {"refused", "Result:02", kNatModeNoClient, "pl_ddns2", goodLines},
        {"no answer", "", kNatModeNoClient, "pl_ddns2", goodLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddFault(kMobilePage, good);
        // Resetting the mode here lets the ASSERT below prove that this parse itself set
        // kNatModeNoClient.
        SetNatMode(kNatModeNone);
        user_->_ParseNATMobileDomains();
        ASSERT_EQ(GetNatMode(), kNatModeNoClient);
        ASSERT_EQ(SeenByRavelctl(), goodLines);
        // The good fault is removed so that only the case's own reply, or the closed connection,
        // answers the second parse.
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
        // "No answer" is scripted as a closed connection, not as an empty reply body.
        if (c.reply.empty()) {
            Json::Value fault;
            fault["path"] = kMobilePage;
            fault["mode"] = "close";
            Json::StreamWriterBuilder w;
            ASSERT_EQ(svc_->Control("POST", "/faults", Json::writeString(w, fault)).status, 200);
        } else {
            AddFault(kMobilePage, c.reply);
        }
        user_->_ParseNATMobileDomains();
        EXPECT_EQ(GetNatMode(), c.mode);
        EXPECT_EQ(user_->GetChannelName(), c.channel);
        EXPECT_EQ(SeenByRavelctl(), c.lines);
        // Cleared so the next case's good parse is not answered by this case's fault.
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
    }
}

// A three-field entry makes the parse apply nothing: no mode, no channel and an empty table.
TEST_F(NatChannelsTest, ShortEntryLeavesTheModeAsItWas) {
    LogIn("nat6", "nat6pass");
    AddFault(kYunPage, "Result:00name,5,198.51.100.40");
    user_->_ParseNATYunDomains();
    EXPECT_EQ(GetNatMode(), kNatModeNone);
    EXPECT_EQ(user_->GetChannelName(), "");
    EXPECT_EQ(SeenByRavelctl(), std::vector<std::string>{});
}

TEST_F(NatChannelsTest, ALoginClearsTheNatStateOfTheAccountBefore) {
    int proxyEnded = 0;
    // Only the first hook is set; it counts how often the proxy is ended.
    SetNatProxyHooks({[&proxyEnded] { ++proxyEnded; }, {}});
    LogIn("nat6", "nat6pass");
    user_->_ParseNATYunDomains();
    ASSERT_EQ(GetNatMode(), kNatModeYunClient);
    ASSERT_EQ(SeenByRavelctl().size(), 1u);

    // What a successful login of another account does first, then its plain login.
    user_->ClearNatState();
    LogIn("free1", "free1pass");
    EXPECT_EQ(GetNatMode(), kNatModeNone);
    EXPECT_EQ(user_->GetChannelName(), "");
    EXPECT_EQ(SeenByRavelctl(), std::vector<std::string>{});
    // No slot is in use after clearing, and the proxy was ended exactly once.
    EXPECT_EQ(FirstNatMapping(ReadNatMapTable()), kNatMapTableEntries);
    EXPECT_EQ(proxyEnded, 1);
}

// With no sections the parse still sets the mode, reads give an empty table, and a write reports
// failure instead of throwing.
TEST_F(NatChannelsTest, WithoutSectionsTheTableIsEmptyAndNothingBreaks) {
    SetUserSegments(nullptr);
    LogIn("nat5", "nat5pass");
    user_->_ParseNATMobileDomains();
    EXPECT_EQ(GetNatMode(), kNatModeNoClient);
    EXPECT_EQ(FirstNatMapping(ReadNatMapTable()), kNatMapTableEntries);
    EXPECT_FALSE(WriteNatMapTable(NatMapTable{}));
    user_->ClearNatState();
    EXPECT_EQ(GetNatMode(), kNatModeNone);
}

TEST_F(NatChannelsTest, ClientLogsEveryStep) {
    // A fresh program directory holding the staged files and the probe; the probe is run from
    // there once per case.
    const std::string program = test::MakeTempDir("program");
    test::CopyStage(program);
    std::filesystem::copy_file(NAT_PROBE_PATH, program + "/nat_probe");
    const struct {
        const char* user;
        const char* page;  // a fixed reply for this page, or null
        const char* reply;
        const char* printed;
        std::vector<std::string> lines;
    } runs[] = {
        {"nat4",
         nullptr,
         nullptr,
         "mode=0 channel=pl_ddns2 group=1\n",
         {"CUser::_ParseNATDomains\t\n", "CUser::_ParseNATDomains\tFinish\n", "CUser::CheckGroupType\n",
          "CUser::CheckGroupType Url[Result:00] Result[00]\n"}},
        {"nat4",
         "client_getNatDomainList.php",
         "Result:03",
         "mode=-1 channel= group=1\n",
         {"CUser::_ParseNATDomains\tGetNatDomains Faile[Result:03]\n"}},
        {"nat4",
         "client_getNatDomainList.php",
         "APIResult;www.nat4.example.com,x;web.nat4.example.com,7",
         "mode=0 channel=pl_ddns7 group=1\n",
         {"CUser::_ParseNATDomains\tskipped entry[www.nat4.example.com,x]: channel number not 1 to 12 "
          "digits\n"}},
        {"nat5",
         kMobilePage,
         "Result:00a,1,1.2.34,1;b,3,198.51.100.30,2",
         "mode=1 channel=pl_ddns3 group=1\n",
         {"CUser::_ParseNATMobileDomains\t\n",
          "CUser::_ParseNATMobileDomains\tGetNatMobileDomains\tsTemp = [a,1,1.2.34,1]\n",
          "CUser::_ParseNATMobileDomains\tGetNatMobileDomains\tsTemp = [b,3,198.51.100.30,2]\n",
          "CUser::_ParseNATMobileDomains\tskipped entry[a,1,1.2.34,1]: address not a dotted IPv4 address\n",
          "CUser::_ParseNATMobileDomains\tFinish\n"}},
        {"nat5",
         kMobilePage,
         "Result:02",
         "mode=-1 channel= group=1\n",
         {"CUser::_ParseNATMobileDomains\tGetNatMobileDomains\tFaile[Result:02]\n"}},
        {"nat6",
         nullptr,
         nullptr,
         "mode=2 channel=pl_ddns4 group=1\n",
         {"CUser::_ParseNATYunDomains\t\n", "CUser::_ParseNATYunDomains\tFinish\n"}},
        {"nat6",
         kYunPage,
         "Result:00name,5,198.51.100.40",
         "mode=-1 channel= group=1\n",
         {"CUser::_ParseNATYunDomains\tentry of fewer than four fields[name,5,198.51.100.40]: the table "
          "stays "
          "empty\n"}},
        {"nat6",
         kYunPage,
         "Result:01",
         "mode=-1 channel= group=1\n",
         {"CUser::_ParseNATYunDomains\tGetYunDomains Faile[Result:01]\n"}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.user) + " " + (run.reply != nullptr ? run.reply : ""));
        // The probe's log is removed so each run's expected lines are looked for only in what that
        // run wrote.
        std::filesystem::remove(state_ + "/nat_probe.log");
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
        if (run.page != nullptr) {
            AddFault(run.page, run.reply);
        }
        std::string out;
        const std::string password = std::string(run.user) + "pass";
        EXPECT_EQ(
            test::RunCommand({program + "/nat_probe", api_, run.user, password}, &out, {"RAVEL_LOG_LEVEL=5"}),
            0);
        EXPECT_EQ(out, run.printed);
        std::ifstream in(state_ + "/nat_probe.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& line : run.lines) {
            EXPECT_NE(log.find(line), std::string::npos) << line << " missing from:\n" << log;
        }
        // Every run is also checked for the password, so no step may write it to the log.
        EXPECT_EQ(log.find(password), std::string::npos) << "the password reached the log";
    }
}

// A reader in this process never sees part of one table and part of another.
class NatTableTest : public test::IsolatedTest {};

// Both tables are uniform (every entry of table t has channel t+1 and address 192.0.2.<t+1>), so a
// read mixing two writes shows up as an entry differing from entry 0.
TEST_F(NatTableTest, ReadersSeeWholeTables) {
    SetUserSegments(OpenUserSegments(kAccount, false));
    NatMapTable tables[2];
    for (int t = 0; t < 2; ++t) {
        for (size_t k = 0; k < kNatMapTableEntries; ++k) {
            tables[t][k].channel = t + 1;
            // snprintf is bounded by the field, so the address always fits and ends with a
            // terminator.
            std::snprintf(tables[t][k].address, sizeof tables[t][k].address, "192.0.2.%d", t + 1);
        }
    }
    std::jthread writer([&tables] {
        for (int i = 0; i < 2000; ++i) {
            WriteNatMapTable(tables[i % 2]);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const NatMapTable seen = ReadNatMapTable();
        for (const NatMapEntry& entry : seen) {
            ASSERT_EQ(entry.channel, seen[0].channel);
            ASSERT_EQ(entry.Address(), seen[0].Address());
        }
    }
    // The writer is joined before the sections are dropped, so no write can run against cleared
    // segments.
    writer.join();
    SetUserSegments(nullptr);
}

// ---- group check -----------------------------------------------------------------------------------------

TEST_F(NatChannelsTest, GroupCheckCodesMessagesAndLogEntries) {
    // A remote-access client: any program whose executable is named so.
    const std::string remote = root_ + "/DODaru";
    // A copy of sleep under that name gives a process with that executable name that stays running
    // for as long as a case needs.
    std::filesystem::copy_file("/bin/sleep", remote);
    const struct {
        const char* what;
        const char* user;
        const char* password;
        bool remoteRuns;
        bool down;
        int result;
        const char* messageKey;  // null: no message
    } cases[] = {
        {"code 00", "free1", "free1pass", false, false, 1, nullptr},
        {"02 without the remote-access client", "group02", "group02pass", false, false, 0,
         kMsgCheckEslAccount},
        {"02 with it", "group02", "group02pass", true, false, 1, nullptr},
        {"01", "group02", "wrong", false, false, 0, kMsgUserPasswdErr},
        {"no answer", "free1", "free1pass", false, true, 0, kMsgNetworkErr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without an operation log, so the cases with no message can expect it to
        // be empty.
        std::filesystem::remove(state_ + "/tarsel.log");
        user_->SetLoggedInUser(c.user, c.password);
        // Logging is turned on so that the cases with a message also write their "2|message|"
        // entry.
        CUtility::SetLogEnabled(1);
        std::unique_ptr<test::ChildProcess> running;
        if (c.remoteRuns) {
            running = std::make_unique<test::ChildProcess>(std::vector<std::string>{remote, "60"});
            ASSERT_TRUE(running->Running());  // posix_spawn returns once the program is executed
        }
        if (c.down) {
            Json::Value fault;
            fault["path"] = "checkGroupType.php";
            fault["mode"] = "close";
            Json::StreamWriterBuilder w;
            ASSERT_EQ(svc_->Control("POST", "/faults", Json::writeString(w, fault)).status, 200);
        }
        // The sentinel shows that a passing check leaves the message as it was.
        std::string message = "untouched";
        EXPECT_EQ(user_->CheckGroupType(c.user, c.password, message), c.result);
        std::ifstream in(state_ + "/tarsel.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.messageKey == nullptr) {
            EXPECT_EQ(message, "untouched");
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(message, ServerMessageText(c.messageKey));
            EXPECT_FALSE(message.empty());
            // The entry starts with type 2 and the message the caller got, each followed by '|'.
            EXPECT_EQ(log.rfind("2|" + message + "|", 0), 0u) << log;
        }
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
    }

    // A client that is stopping asks nothing: the check ends at once as one without an answer.
    std::stop_source stopping;
    // The stop is requested before the call, so the check is given no chance to ask the service.
    stopping.request_stop();
    user_->SetLoggedInUser("free1", "free1pass");
    std::string message;
    EXPECT_EQ(user_->CheckGroupType("free1", "free1pass", message, stopping.get_token()), 0);
    EXPECT_EQ(message, ServerMessageText(kMsgNetworkErr));
}

}  // namespace
}  // namespace ravel
