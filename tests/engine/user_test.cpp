// The account object: creation, login values and domains through the settings store, logout, the info
// code, the expired rules by the account's clock, the operation log and the monitor thread record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/account/user.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// A login reply that both parsers read: '&'-separated fields, then after '%' the domain groups,
// split by '#'. Each group is "name,field,expiry" followed by '|'-separated records of the form
// "host,address,type,flag". The key starts with the info code "101", and the name server follows
// it up to the '-'.
const std::string kReply =
    "key=101ns1.example.net-abc&randText=r4nd&NS=ns1.example.net|ns2.example.net&sid=S123"
    "%example.com,2020-01-01,2030-12-31|www,1.2.3.4,A,1|ftp,1.2.3.4,A,1#example.net,2020-01-01,9999-12-31|@,"
    "5.6.7.8,A,0";

// Builds a local time at noon on the given date, so fixed clocks give stable log times such as
// "2024-06-15 12:00:00".
std::time_t LocalNoon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    // -1 lets mktime decide daylight saving for the date, so the hour stays 12 in summer and
    // winter alike.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Counts the slots of the group array that hold a group; empty slots test false and are skipped.
size_t GroupCountOf(const DomainGroups& groups) {
    size_t n = 0;
    for (const auto& g : groups) {
        n += g ? 1 : 0;
    }
    return n;
}

// Reads the file byte for byte in binary mode, so line endings come back exactly as written. A
// file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An account with its own Language.ini texts and its log in the test's state folder.
class UserTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        const std::string program = root_ + "/program";
        std::filesystem::create_directories(program);
        // Text17 and Text18 are the initial user and connection status texts. IDS_glMsgUserLogout
        // is the text of the entry that Logout writes to the log.
        std::ofstream(program + "/Language.ini") << "[MainDlg]\nText17=<nobody>\nText18=<offline>\n"
                                                 << "[LoadStringini]\nIDS_glMsgUserLogout=user logged out\n";
        os::SetProgramDirOverride(program);
    }
    void TearDown() override {
        // The account user name is set through a static call and outlives this fixture, so it is
        // cleared to keep the next test from reading settings under a stale account.
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }
    std::string LogPath() const { return state_ + "/tarsel.log"; }
};

TEST_F(UserTest, NewAccountIsLoggedOutWithTheInitialTexts) {
    CUser user;
    // Without a path, the account logs to tarsel.log in the state folder.
    EXPECT_EQ(user.LogFileName(), os::StateFile("tarsel.log"));
    EXPECT_EQ(user.GetStatusText(kStatusUser), "<nobody>");
    EXPECT_EQ(user.GetStatusText(kStatusConnection), "<offline>");
    EXPECT_EQ(user.GetStatusText(kStatusAddress), "");
    EXPECT_TRUE(user.ExpiredMark());
    EXPECT_FALSE(user.IsLoggedIn());
    EXPECT_EQ(GroupCountOf(user.GetDomainGroups()), 0u);
}

TEST_F(UserTest, LoginReplyFillsTheAccountWithTheAccountsSwitches) {
    // Switches stored for alice: www served but not local; everything else takes the default (on).
    CUtility::SetRegistryValue("alice", "www.example.com", "10");
    CUser user(LogPath());
    user.SetLoggedInUser("alice", "S3cr3t!pw");
    // The same reply goes to both parsers; each takes only its own part.
    user.ParseLoginKeys(kReply);
    user.ParseDomainList(kReply);

    EXPECT_EQ(CUtility::GetAccountUserName(), "alice");
    EXPECT_EQ(user.GetUserName(), "alice");
    EXPECT_EQ(user.GetStatusText(kStatusUser), "alice");
    EXPECT_TRUE(user.IsLoggedIn());
    EXPECT_FALSE(user.ExpiredMark());
    const LoginKeys keys = user.GetLoginKeys();
    EXPECT_EQ(keys.Sid(), "S123");
    EXPECT_EQ(keys.NameServers(), "ns1.example.net|ns2.example.net");
    std::string code;
    EXPECT_TRUE(user.IsFreeAccount(&code));  // rank '0'
    // The code out-parameter receives the three-character info code from the start of the key.
    EXPECT_EQ(code, "101");
    EXPECT_TRUE(user.HasPop());
    std::string ns;
    EXPECT_TRUE(user.GetKeyNameServer(ns));
    EXPECT_EQ(ns, "ns1.example.net");

    const auto www = user.FindDomain("example.com", "www");
    ASSERT_TRUE(www);
    EXPECT_EQ(www->bServed, 1);
    EXPECT_EQ(www->bLocalIP, 0);
    const auto ftp = user.FindDomain("example.com", "ftp");
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->bLocalIP, 1);
    // "@" is kept as a host name of its own, and its address is read from the record.
    EXPECT_EQ(user.FindDomain("example.net", "@")->Address(), "5.6.7.8");
    EXPECT_FALSE(user.FindDomain("example.net", "www"));
    EXPECT_FALSE(user.FindDomain("example.org", "www"));

    // The password never reaches a log line.
    std::string line = "login with S3cr3t!pw done";
    // The password stored by SetLoggedInUser is replaced by "***" wherever it appears in the line.
    log::MaskSecrets(line);
    EXPECT_EQ(line, "login with *** done");
}

TEST_F(UserTest, InfoCodeRules) {
    const struct {
        const char* key;
        bool pop;
        bool free;
        bool nat;
        bool hasNs;
        const char* ns;
    } cases[] = {
        {"", false, false, false, false, ""},
        {"101ns1.example.net-abc", true, true, false, true, "ns1.example.net"},
        {"010ns-x", false, false, false, true, "ns"},                       // VIP
        {"000ns.example.net", false, true, false, true, "ns.example.net"},  // no '-': to the end
        {"040nat-q-r", false, false, true, true, "nat"},
        {"050x", false, false, true, true, "x"},
        {"060x", false, false, false, true, "x"},     // the cloud-client rank is not a NAT account here
        {"1-0ns-a", true, false, false, true, "ns"},  // the name server starts after the info code
        {"1", true, false, false, true, ""},
    };
    // Each case gets a fresh account, so no key from an earlier case is still in effect.
    for (const auto& c : cases) {
        CUser user(LogPath());
        user.ParseLoginKeys(std::string("key=") + c.key);
        // An empty key leaves the account logged out; any other key logs it in.
        EXPECT_EQ(user.IsLoggedIn(), c.key[0] != '\0') << c.key;
        EXPECT_EQ(user.HasPop(), c.pop) << c.key;
        EXPECT_EQ(user.IsFreeAccount(), c.free) << c.key;
        EXPECT_EQ(user.IsNatAccount(), c.nat) << c.key;
        // The sentinel shows that GetKeyNameServer leaves its output untouched when it returns
        // false.
        std::string ns = "unchanged";
        EXPECT_EQ(user.GetKeyNameServer(ns), c.hasNs) << c.key;
        EXPECT_EQ(ns, c.hasNs ? c.ns : "unchanged") << c.key;
    }
}

TEST_F(UserTest, ExpiredMarkIsSetByLogoutAndClearedOnlyByUsableGroups) {
    CUser user(LogPath());
    // The only record here is named "expired", so the group leaves the mark set.
    user.ParseDomainList("old.com,1,2|expired,0.0.0.0,,");
    EXPECT_TRUE(user.ExpiredMark());
    user.ParseDomainList("");  // an empty text changes nothing
    EXPECT_EQ(GroupCountOf(user.GetDomainGroups()), 1u);
    // The new.com group has a usable record, and that alone clears the mark even though old.com is
    // still expired.
    user.ParseDomainList("old.com,1,2|expired#new.com,1,2|www,1.1.1.1,A,1");
    EXPECT_FALSE(user.ExpiredMark());
    // A later expired-only list does not set it again; only Logout does.
    user.ParseDomainList("old.com,1,2|expired");
    EXPECT_FALSE(user.ExpiredMark());
    user.Logout();
    EXPECT_TRUE(user.ExpiredMark());
}

TEST_F(UserTest, LogoutResetsTheSessionWritesItsEntryAndReturnsToTheRootKey) {
    CUtility::SetRegistryValue("alice", "isLog", "1");
    CUser user(LogPath());
    // A fixed clock makes the time in the logout entry predictable.
    user.SetClock([] { return LocalNoon(2024, 6, 15); });
    user.SetLoggedInUser("alice", "pw");
    user.ParseLoginKeys(kReply);
    user.ParseDomainList(kReply);
    user.Logout();

    EXPECT_FALSE(user.IsLoggedIn());
    const LoginKeys keys = user.GetLoginKeys();
    // Compares the raw bytes of the login values with zeros: Logout clears every byte, not only
    // the strings that are checked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&keys), sizeof keys), std::string(sizeof keys, '\0'));
    EXPECT_EQ(GroupCountOf(user.GetDomainGroups()), 0u);
    EXPECT_EQ(user.GetStatusText(kStatusUser), "<nobody>");
    EXPECT_EQ(CUtility::GetAccountUserName(), "");
    // Written by alice's "isLog" option, before the settings went back to the root key.
    EXPECT_EQ(ReadAll(LogPath()), "0|user logged out|2024-06-15 12:00:00\n");
}

TEST_F(UserTest, UnParseStoresSwitchesUnderTheAccountAndSendsDirtyLocalRecords) {
    CUser user(LogPath());
    user.SetLoggedInUser("bob", "pw");
    user.ParseDomainList("a.com,1,2|www,1.1.1.1,A,1|ftp,1.1.1.1,A,1#b.com,3,4|mail,2.2.2.2,MX,0");
    {
        // The changes are made under the lock, and the scope ends it before UnParse reads the
        // records.
        auto account = user.Lock();
        DomainRecord* www = account->FindDomain("a.com", "www");
        www->dirty = 1;
        www->bLocalIP = 0;  // dirty but not following this machine: not sent
        DomainRecord* mail = account->FindDomain("b.com", "mail");
        mail->dirty = 1;
        CopyToField(mail->address, sizeof mail->address, "9.9.9.9");
    }
    std::string out;
    // Only the mail record, carrying its new address, is sent; ftp was never marked dirty. The
    // group text starts with '#'.
    EXPECT_EQ(user.UnParse(out), 0u);
    EXPECT_EQ(out, "#b.com,3,4|mail,9.9.9.9,MX,0");
    // Each switch is stored under the account's key by "host.domain". The "0" for www follows from
    // clearing bLocalIP above.
    EXPECT_EQ(CUtility::GetRegistryValue("bob", "www.a.com"), "10");
    EXPECT_EQ(CUtility::GetRegistryValue("bob", "ftp.a.com"), "11");
    EXPECT_EQ(CUtility::GetRegistryValue("bob", "mail.b.com"), "11");
    EXPECT_EQ(CUtility::GetRegistryValue("", "www.a.com"), std::nullopt);  // not in the root key
}

// Every record's option goes to the hive in one write: one replacement per submission at most, none when
// the options are already stored.
TEST_F(UserTest, UnParseWritesTheOptionsOfAllRecordsInOneHiveReplacement) {
    CUser user(LogPath());
    user.SetLoggedInUser("bob", "pw");
    std::string list;
    // Ten groups of twenty records each, 200 records in all. Only the first group lacks the
    // leading '#'.
    for (int g = 0; g < 10; ++g) {
        list += (g > 0 ? "#z" : "z") + std::to_string(g) + ".com,1,2";
        for (int r = 0; r < 20; ++r) {
            list += "|h" + std::to_string(r) + ",1.1.1.1,A,1";
        }
    }
    user.ParseDomainList(list);
    std::string out;
    // AtomicReplaceCount counts whole-file replacements, so the difference shows how many writes
    // UnParse made.
    uint64_t before = os::AtomicReplaceCount();
    user.UnParse(out);
    EXPECT_EQ(os::AtomicReplaceCount() - before, 1u);
    EXPECT_EQ(CUtility::GetRegistryValue("bob", "h19.z9.com"), "11");
    before = os::AtomicReplaceCount();
    // The options are now stored unchanged, so the second UnParse replaces nothing.
    user.UnParse(out);
    EXPECT_EQ(os::AtomicReplaceCount(), before);
}

TEST_F(UserTest, DirtyRecordsAreFoundInSlotOrderAndCleared) {
    CUser user(LogPath());
    // These records have only a host, which is enough for them to be searched for dirty flags.
    user.ParseDomainList("a.com,1,2|www|ftp#b.com,1,2|@|nat");
    std::string name;
    int nat = -1;
    EXPECT_FALSE(user.GetOneDirtyDomain(name, nat));
    {
        auto account = user.Lock();
        account->FindDomain("b.com", "nat")->dirty = 1;
        account->FindDomain("b.com", "nat")->natChannel = 1;
        account->FindDomain("a.com", "ftp")->dirty = 1;
    }
    // ftp.a.com is reported first, although nat.b.com was marked first, because the search follows
    // slot order: group a.com comes before b.com. The name is "host.domain".
    EXPECT_TRUE(user.GetOneDirtyDomain(name, nat));
    EXPECT_EQ(name, "ftp.a.com");
    EXPECT_EQ(nat, 0);
    // Lock() here holds the lock only for this one statement.
    user.Lock()->FindDomain("a.com", "ftp")->dirty = 0;
    EXPECT_TRUE(user.GetOneDirtyDomain(name, nat));
    EXPECT_EQ(name, "nat.b.com");
    EXPECT_EQ(nat, 1);
    user.ClearDirtyFlags();
    EXPECT_FALSE(user.GetOneDirtyDomain(name, nat));
}

TEST_F(UserTest, HaveExpiredDomainFollowsTheAccountsClock) {
    CUser user(LogPath());
    // a.com expires on 2024-06-16, b.com never, and c.com has only a year and a month.
    user.ParseDomainList("a.com,1,2024-06-16|www#b.com,1,9999-12-31|www#c.com,1,2024-06|www");
    user.SetClock([] { return LocalNoon(2024, 6, 15); });
    // On 06-15 nothing counts as expired, so c.com's partial date does not make the account report
    // an expiry.
    EXPECT_FALSE(user._HaveExpiredDomain());  // tomorrow
    user.SetClock([] { return LocalNoon(2024, 6, 16); });
    EXPECT_TRUE(user._HaveExpiredDomain());  // today
    // An empty clock returns the account to the system time.
    user.SetClock({});
    EXPECT_TRUE(user._HaveExpiredDomain());  // the system clock is well past 2024-06-16
}

TEST_F(UserTest, StatusSlotsAndTextFieldsAreBounded) {
    CUser user(LogPath());
    // Slots 0 to 6 are valid; 7 and -1 are ignored without error.
    user.SetStatusText(7, "ignored");
    user.SetStatusText(-1, "ignored");
    user.SetStatusText(6, std::string(40, 's'));
    // Status texts keep at most 29 bytes, and so does the channel name.
    EXPECT_EQ(user.GetStatusText(6), std::string(29, 's'));
    EXPECT_EQ(user.GetStatusText(7), "");
    const StatusTexts texts = user.GetStatusTexts();
    EXPECT_EQ(std::string(texts.text[0]), "<nobody>");
    EXPECT_EQ(std::string(texts.text[5]), "");

    user.SetChannelName("pl_ddns2");
    EXPECT_EQ(user.GetChannelName(), "pl_ddns2");
    user.SetChannelName(std::string(40, 'c'));
    EXPECT_EQ(user.GetChannelName(), std::string(29, 'c'));
    user.SetVpnAddress("10.8.0.2-and-far-too-long");
    // The VPN address keeps at most 19 bytes.
    EXPECT_EQ(user.GetVpnAddress(), "10.8.0.2-and-far-to");

    // The account keeps user name and password whole (a cut name would fail every later request); only
    // the status slot is cut, on a character boundary. Ten Chinese characters are 30 bytes in UTF-8.
    const std::string chinese = "一二三四五六七八九十";
    user.SetLoggedInUser(chinese, std::string(300, 'p'));
    EXPECT_EQ(user.GetUserName(), chinese);
    EXPECT_EQ(user.GetPassword(), std::string(300, 'p'));
    EXPECT_EQ(CUtility::GetAccountUserName(), chinese);
    // A tenth character would make 30 bytes, over the 29-byte limit, so the cut stops at nine
    // characters, 27 bytes.
    EXPECT_EQ(user.GetStatusText(kStatusUser), "一二三四五六七八九");
}

TEST_F(UserTest, OperationLogFollowsTheIsLogOption) {
    CUser user(LogPath());
    user.SetClock([] { return LocalNoon(2024, 6, 15); });
    user.SetLoggedInUser("carol", "pw");

    user.AddLogEntry(kLogEvent, "off: not written");
    // With isLog off, no log file is even created.
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    std::ofstream(LogPath()) << "0|kept|2024-01-01 00:00:00\n";
    user.AddLogEntry(kLogEvent, "still off");
    // A file that is already there is not touched while the option is off.
    EXPECT_EQ(ReadAll(LogPath()), "0|kept|2024-01-01 00:00:00\n");

    CUtility::SetRegistryValue("carol", "isLog", "1");
    user.AddLogEntry(kLogEvent, "IP Change");
    user.AddLogEntry(kLogFailure, "network error\n");
    // OpenLog starts reading at the first entry, and NextLogEntry moves forward until it returns
    // nothing at the end.
    auto entry = user.OpenLog();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text, "kept");
    entry = user.NextLogEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, kLogEvent);
    EXPECT_EQ(entry->text, "IP Change");
    EXPECT_EQ(entry->time, "2024-06-15 12:00:00");
    entry = user.NextLogEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, kLogFailure);
    // The newline inside the text comes back as a space, so it cannot split the entry's line.
    EXPECT_EQ(entry->text, "network error ");
    EXPECT_FALSE(user.NextLogEntry());

    // ClearLog empties the file but keeps it, and OpenLog then finds no entry.
    EXPECT_TRUE(user.ClearLog());
    EXPECT_TRUE(std::filesystem::exists(LogPath()));
    EXPECT_EQ(ReadAll(LogPath()), "");
    EXPECT_FALSE(user.OpenLog());
}

TEST_F(UserTest, MonitorThreadIsStoppedAndJoined) {
    CUser user(LogPath());
    EXPECT_FALSE(user.HasWorkerThread());
    std::atomic<int> stopped{0};
    // The worker loops until its stop token is set, then counts itself as stopped.
    auto waiter = [&stopped](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++stopped;
    };
    user.SetWorkerThread(std::jthread(waiter));
    EXPECT_TRUE(user.HasWorkerThread());
    user.SetWorkerThread(std::jthread(waiter));  // the first one is stopped and joined
    // The count is already 1 when SetWorkerThread returns, so replacing a thread waits for the old
    // one to finish.
    EXPECT_EQ(stopped.load(), 1);
    user.StopWorkerThread();
    // StopWorkerThread requests the stop and joins before it returns.
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_FALSE(user.HasWorkerThread());
    user.StopWorkerThread();  // nothing recorded: nothing happens
}

}  // namespace
}  // namespace ravel
