// The address refresh and the change confirmation against the reference service on loopback with its DNS
// server (dnsmasq): SaveDomainChange's outcomes, RefreshAddress by NAT mode, the settling of dirty marks, the
// confirmation thread's cycles on a manual clock (confirmed, stuck with reports and back-off, name-server
// rotation, no name server), CheckDomainsInDns, and the report file. Accounts log in through CUser::Login.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/account/account_text.h"
#include "engine/account/confirmation.h"
#include "engine/account/login.h"
#include "engine/account/refresh.h"
#include "engine/account/user.h"
#include "engine/nat/nat_mode.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "engine/ui_post.h"
#include "platform/language.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
#include "tests/engine/probe/scripted_dns.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

// Requests to this service path count as submissions: faults are set on it and Attempts picks its
// log entries by it.
constexpr const char* kSavePath = "client_saveDomainList.php";
// The bulk account has 4 zones of 20 hosts each, 80 records in all, and the long zone names make
// their text larger than one submission text can hold.
constexpr int kBulkZones = 4;
constexpr int kBulkHosts = 20;

// Parses text as JSON. A parse failure is a non-fatal test failure that shows the parser's errors
// and the text, and the value is returned anyway, so callers see an empty or partial document.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << text;
    return value;
}

// Serializes with the builder's default settings; the service reads this as the body of its
// control requests.
std::string WriteJson(const Json::Value& value) {
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

// Looks up a message under the "LoadStringini" section with an empty default and a 128 bound, so
// expectations follow the active language's texts rather than fixed strings.
std::string LoadStringIni(const char* key) {
    return LoadLanguageText("LoadStringini", key, "", 128);
}

// Percent-decodes a form value.
std::string Decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The value of name in a form body.
std::string FormValue(const std::string& body, const std::string& name) {
    // The prefix compared includes '=', so asking for "domain" never matches a field such as
    // "domainX=". The first matching field wins.
    for (const std::string_view item : SplitPieces(body, '&')) {
        if (item.substr(0, name.size() + 1) == name + "=") {
            return Decode(item.substr(name.size() + 1));
        }
    }
    // An absent field and an empty value both give an empty string.
    return {};
}

// Long on purpose: four of these zones with their 20 hosts each cannot fit in one submission text.
std::string ZoneName(int zone) {
    return "zone" + std::to_string(zone) + "-with-a-rather-long-name-for-the-submission-text.example.com";
}

// The staged accounts with "bulk1": a paid account whose names fill more than one submission text.
std::string WriteAccounts(const std::string& dir) {
    // Starts from the staged accounts in the source tree, appends "bulk1" to them and writes the
    // result into dir. The returned path is what the service is started with.
    std::ifstream in(std::string(RAVEL_TEST_SOURCE_DIR) + "/tools/refsvc/accounts.json");
    std::stringstream text;
    text << in.rdbuf();
    Json::Value doc = ParseJson(text.str());
    Json::Value bulk;
    bulk["user"] = "bulk1";
    bulk["password"] = "bulk1pass";
    bulk["rank"] = "1";
    for (int z = 0; z < kBulkZones; ++z) {
        Json::Value zone;
        zone["name"] = ZoneName(z);
        zone["start"] = "2024-01-01";
        zone["expiry"] = "2099-12-31";
        for (int h = 0; h < kBulkHosts; ++h) {
            Json::Value host;
            host["host"] = "host" + std::to_string(h);
            // Every bulk host starts at the same address, so a later MarkAll address shows plainly
            // in the submitted texts and in DNS.
            host["address"] = "192.0.2.1";
            host["tag"] = "A";
            host["flag"] = "1";
            zone["hosts"].append(host);
        }
        bulk["zones"].append(zone);
    }
    doc["accounts"].append(bulk);
    const std::string path = dir + "/accounts.json";
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path) << WriteJson(doc);
    return path;
}

// Waits (real time, bounded) until pred holds.
bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    // Polls pred every 5 ms. False means pred never held within the timeout (20 s by default).
    return test::Until(pred, timeout, 5ms);
}

// One reference service process serves the whole suite and is reset before each test. Each test
// gets its own user, manual clock, post list and wait list.
class RefreshTest : public test::IsolatedTest {
  protected:
    static void SetUpTestSuite() {
        // The API and the DNS server sit on separate loopback addresses; dns_ is the DNS address
        // with the test port appended.
        api_ = test::LoopbackAddress(61);
        dnsAddress_ = test::LoopbackAddress(63);
        dns_ = dnsAddress_ + ":" + std::to_string(test::TestDnsPort());
        accounts_ = WriteAccounts(test::MakeTempDir("accounts"));
        std::vector<std::string> extra;
        if (test::TestDnsPort() != 53) {
            extra = {"--ns", dns_};  // the port is part of the name server then
        }
        // The service gets the API address, the DNS endpoint, the accounts file with "bulk1", and
        // "--ns" when the port is not 53.
        svc_ = std::make_unique<test::RefSvcProcess>(
            test::RefSvcProcess::Options{{api_}, dns_, accounts_, extra});
    }
    // Destroying the process object stops the service once every test of the suite has run.
    static void TearDownTestSuite() { svc_.reset(); }

    void SetUp() override {
        IsolatedTest::SetUp();
        // ASSERT in SetUp stops this test when the service failed to start, and the message shows
        // the service's error.
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        // Clears what earlier tests left at the service: its request log, faults, account changes
        // and DNS state. Attempts and Submissions then see only this test's requests.
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        CUtility::EnsureRegistryRoot();
        const std::string resolvConf = root_ + "/resolv.conf";
        // The resolver file names only the service's DNS server. RAVEL_RESOLV_CONF points at it
        // and is unset again in TearDown.
        std::ofstream(resolvConf) << "nameserver " << dnsAddress_ << "\n";
        setenv("RAVEL_RESOLV_CONF", resolvConf.c_str(), 1);
        // Dotted addresses stand for themselves: no service name is looked up.
        for (const char* name : {"HostFreeCom", "HostFreeCn", "HostPaidCom", "HostPaidCn", "HostAltLine"}) {
            // All five host values point at the API address, whichever of them is chosen.
            CUtility::SetRegistryValue("", name, api_);
        }
        CUtility::SetRegistryValue("", "isLog", "1");
        LoadServerMessageTexts();
        // Refresh state, current server and NAT mode are process-wide and are reset here so one
        // test's outcome cannot carry into the next.
        ResetRefreshState();
        ResetCurrentServerAddress();
        SetNatMode(kNatModeNone);
        // Posts may come from the confirmation thread, so each one is recorded under lock_.
        SetUiPoster([this](uint32_t message, uint32_t id) {
            const std::lock_guard guard(lock_);
            posts_.emplace_back(message, id);
        });
        // The confirmation thread waits on the manual clock, so no real time passes. onWait
        // records the length of each wait it asks for, and FinishWait reads these to advance the
        // clock by exactly that much.
        ChangeConfirmation::Timing timing;
        timing.clock = &clock_;
        timing.onWait = [this](Clock::Duration wait) {
            const std::lock_guard guard(lock_);
            waits_.push_back(wait);
        };
        ChangeConfirmation::Instance().SetTiming(timing);
        // The operation log lives in this test's state directory, so OperationLog starts empty.
        user_ = std::make_unique<CUser>(state_ + "/tarsel.log");
    }

    void TearDown() override {
        // The thread is stopped first because its timing refers to clock_ and to lambdas that
        // capture this fixture. Clearing the timing and destroying the user only after the thread
        // has stopped keeps it from using either after they are gone.
        ChangeConfirmation::Instance().Stop();
        ChangeConfirmation::Instance().SetTiming({});
        user_.reset();
        SetUiPoster({});
        SetNatMode(kNatModeNone);
        FinishNameCacheRefreshes(true);
        unsetenv("RAVEL_RESOLV_CONF");
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }

    // Each staged account's password is its name plus "pass". A failed ASSERT here returns only
    // from this helper; the calling test carries on.
    void Login(const std::string& user) {
        CUtility::SetRegistryValue(user, "isLog", "1");
        std::string message;
        ASSERT_TRUE(user_->Login(user, user + "pass", message)) << message;
    }

    // ASSERT needs a void function, so the status check on the control request sits in this
    // helper.
    static void AddFault(const Json::Value& fault) {
        ASSERT_EQ(svc_->Control("POST", "/faults", WriteJson(fault)).status, 200);
    }
    // "code" and "count" are sent only when they are given. With count 1 the fault applies to a
    // single request, which lets a later submission in the same test succeed.
    static void SaveFault(const std::string& mode, const std::string& code = {}, int count = 0) {
        Json::Value fault;
        fault["path"] = kSavePath;
        fault["mode"] = mode;
        if (!code.empty()) {
            fault["code"] = code;
        }
        if (count > 0) {
            fault["count"] = count;
        }
        AddFault(fault);
    }
    // Changes fields of a staged account at the service; the next SetUp's reset restores them.
    static void ChangeAccount(const std::string& user, const Json::Value& fields) {
        ASSERT_EQ(svc_->Control("POST", "/accounts/" + user, WriteJson(fields)).status, 200);
    }
    static void SetDns(bool stuck) {
        Json::Value v;
        v["stuck"] = stuck;
        ASSERT_EQ(svc_->Control("POST", "/dns", WriteJson(v)).status, 200);
    }

    // The domain texts of the submission requests the service received, in order: all of them, or only
    // those it accepted ("00").
    static std::vector<std::string> Attempts(bool acceptedOnly = false) {
        // Walks the service's request log in order and keeps only submission entries. The decoded
        // "domain" form field is the submitted text.
        std::vector<std::string> texts;
        const Json::Value log = ParseJson(svc_->Control("GET", "/log").body);
        for (const auto& entry : log["entries"]) {
            if (entry["path"].asString() == kSavePath &&
                (!acceptedOnly || entry["reply"].asString() == "00")) {
                texts.push_back(FormValue(entry["body"].asString(), "domain"));
            }
        }
        return texts;
    }
    static std::vector<std::string> Submissions() { return Attempts(true); }
    static void ClearFaults() { ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200); }
    // The name server the NS login value names (the key's too).
    static std::string NsValue() { return test::TestDnsPort() == 53 ? dnsAddress_ : dns_; }

    // What the service's DNS server answers for name now.
    static std::string DnsAnswer(const std::string& name) {
        // A failed query leaves the address empty, so the Until loops that call this simply poll
        // again.
        std::string address;
        (void)QueryNameServer(dns_, name, address);
        return address;
    }

    // Each entry is "type|text"; the tests expect "2|" with error messages and "0|IP Change" after
    // an address change.
    std::vector<std::string> OperationLog() {
        std::vector<std::string> lines;
        for (auto entry = user_->OpenLog(); entry; entry = user_->NextLogEntry()) {
            lines.push_back(std::to_string(entry->type) + "|" + entry->text);
        }
        return lines;
    }

    // Returns a copy taken under the lock, so callers can look through it while the thread keeps
    // posting.
    std::vector<std::pair<uint32_t, uint32_t>> Posts() {
        const std::lock_guard guard(lock_);
        return posts_;
    }
    std::vector<Clock::Duration> Waits() {
        const std::lock_guard guard(lock_);
        return waits_;
    }

    // Marks every named record dirty with address (as an edit in the window would).
    void MarkAll(const std::string& address) {
        auto account = user_->Lock();
        for (auto& group : account->groups) {
            if (group) {
                for (DomainRecord& record : group->records) {
                    if (!record.IsFree()) {
                        CopyToField(record.address, sizeof record.address, address);
                        record.dirty = 1;
                    }
                }
            }
        }
    }
    std::optional<DomainRecord> Record(const std::string& zone, const std::string& host) {
        return user_->FindDomain(zone, host);
    }
    // True while at least one record is marked dirty; the name and NAT value it also returns are
    // thrown away.
    bool AnyDirty() {
        std::string name;
        int nat = 0;
        return user_->GetOneDirtyDomain(name, nat);
    }

    static bool Running() { return ChangeConfirmation::Instance().Running(); }

    // Ends the wait the confirmation thread is in (the clock moves by its length) and lets the thread run to
    // its next wait or its end.
    void FinishWait() {
        // Steps: wait until the thread has asked for wait number finished_, wait until it sleeps
        // on the clock, advance by exactly that wait, then wait until it asks for the next one or
        // stops. Advancing only once a sleeper is on the clock lets the move reach the thread.
        // Example: after RefreshAddress the waits are {60s}; one call moves the clock 60 s and
        // runs one cycle.
        ASSERT_TRUE(Until([&] { return Waits().size() > finished_; }));
        ASSERT_TRUE(clock_.WaitForSleepers(1, 20s));
        clock_.Advance(Waits()[finished_++]);
        // The thread either ends or asks for another wait; both count as the cycle being finished.
        ASSERT_TRUE(Until([&] { return Waits().size() > finished_ || !Running(); }));
    }

    // These statics are set once in SetUpTestSuite and shared by every test of the suite.
    static inline std::string api_;
    static inline std::string dnsAddress_;
    static inline std::string dns_;
    static inline std::string accounts_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;

    ManualClock clock_;
    std::unique_ptr<CUser> user_;
    std::mutex lock_;
    std::vector<std::pair<uint32_t, uint32_t>> posts_;  // guarded by lock_
    std::vector<Clock::Duration> waits_;                // guarded by lock_
    size_t finished_ = 0;                               // waits that FinishWait ended
};

// ---- SaveDomainChange
// ---------------------------------------------------------------------------------------

TEST_F(RefreshTest, SaveDomainChangeByReply) {
    // One row per submission reply, with the outcome, message, flags and posts that reply is
    // expected to leave behind.
    struct Case {
        const char* name;
        const char* mode;  // fault on the submission: "" none, "code", "close"
        const char* code;
        bool ok;
        SaveOutcome outcome;
        // Presetting message to "keep" is what shows an empty key left it untouched.
        const char* messageKey;  // "" unchanged, else the LoadStringini key
        bool currentServerOnlyAfter;
        bool exitPosted;
    };
    // In order: accepted; refused with code 03 and its item text; connection closed (no reply,
    // network message); code 05, which also switches to the current server only and posts exit;
    // code 01 with its own text.
    const Case cases[] = {
        {"00", "", "", true, SaveOutcome::Accepted, "", true, false},
        {"03", "code", "03", false, SaveOutcome::Refused, "IDS_glErrItem_03", false, false},
        {"no reply", "close", "", false, SaveOutcome::NoReply, "IDS_glMsgNetworkErr", false, false},
        {"05", "code", "05", false, SaveOutcome::Refused, "IDS_glMsgNetworkErr", true, true},
        {"01", "code", "01", false, SaveOutcome::Refused, "IDS_glErrItem_01", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts over: service, refresh state, no-cache file, posts and log are cleared,
        // and the account logs in again since the reset restored it.
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        ResetRefreshState();
        (void)os::RemoveFile(os::StateFile(kNoCacheFile));
        {
            const std::lock_guard guard(lock_);
            posts_.clear();
        }
        (void)user_->ClearLog();
        Login("vip1");
        (void)user_->ClearLog();
        MarkAll("198.51.100.9");
        if (*c.mode != '\0') {
            SaveFault(c.mode, c.code);
        }
        std::string message = "keep";
        SaveOutcome outcome = SaveOutcome::Nothing;
        // The third argument is the submit switch; with false the next test sees nothing sent.
        EXPECT_EQ(SaveDomainChange(*user_, message, true, true, {}, &outcome), c.ok);
        EXPECT_EQ(outcome, c.outcome);
        const std::string expected = *c.messageKey == '\0' ? "keep" : LoadStringIni(c.messageKey);
        EXPECT_EQ(message, expected);
        const auto log = OperationLog();
        // Success logs nothing; every failure logs exactly one type-2 entry holding the returned
        // message.
        if (c.ok) {
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(log, std::vector<std::string>{"2|" + expected});
        }
        EXPECT_EQ(UseCurrentServerOnly(), c.currentServerOnlyAfter);
        EXPECT_EQ(HasUnansweredChanges(), c.outcome == SaveOutcome::NoReply);
        // Exit counts as posted only when the last post is the exit command.
        const bool exitPosted = !Posts().empty() && Posts().back() == std::pair{kMsgCommand, kCmdExit};
        EXPECT_EQ(exitPosted, c.exitPosted);
        // The no-cache state file appears exactly when exit is posted.
        EXPECT_EQ(os::PathExists(os::StateFile(kNoCacheFile)), c.exitPosted);
        const auto sent = Attempts();
        // The text is "zone,start,expiry" followed by "|host,address,tag,flag" for each of vip1's
        // two records. Each attempt, retried or not, carries this same text.
        ASSERT_GE(sent.size(), 1u);
        for (const std::string& text : sent) {
            EXPECT_EQ(text,
                      "vip1.example.com,2024-01-01,2099-12-31|www,198.51.100.9,A,1|ftp,198.51.100.9,A,1");
        }
        // The report's record of it hides the login values.
        const SubmissionRecord last = LastSubmission();
        const LoginKeys keys = user_->GetLoginKeys();
        // LastSubmission keeps the body of the last request with "key" and "randText" shown as
        // "***".
        EXPECT_EQ(last.body.find(std::string(keys.Key())), std::string::npos);
        EXPECT_EQ(last.body.find(std::string(keys.Sid())), std::string::npos);
        EXPECT_NE(last.body.find("&key=***&randText=***&"), std::string::npos) << last.body;
    }
}

TEST_F(RefreshTest, SaveDomainChangeWithoutSubmitStoresOptionsAndSendsNothing) {
    Login("vip1");
    MarkAll("198.51.100.9");
    // ftp's bLocalIP set to 0 is what makes its stored option "10" rather than "11".
    user_->Lock()->FindDomain("vip1.example.com", "ftp")->bLocalIP = 0;
    std::string message = "keep";
    SaveOutcome outcome = SaveOutcome::Accepted;
    EXPECT_TRUE(SaveDomainChange(*user_, message, false, true, {}, &outcome));
    // Without submission the outcome is reset to Nothing even though it came in as Accepted.
    EXPECT_EQ(outcome, SaveOutcome::Nothing);
    EXPECT_EQ(message, "keep");
    EXPECT_TRUE(Attempts().empty());
    EXPECT_EQ(CUtility::GetRegistryValue("vip1", "ftp.vip1.example.com").value_or(""), "10");
    EXPECT_EQ(CUtility::GetRegistryValue("vip1", "www.vip1.example.com").value_or(""), "11");
}

TEST_F(RefreshTest, AnExpiredZoneStopsTheSubmissionAndSaysSo) {
    Login("vip1");
    MarkAll("198.51.100.9");
    // Only the first group gets a past expiry; that alone stops the whole submission.
    CopyToField(user_->Lock()->groups[0]->expiry, sizeof(DomainGroup::expiry), "2020-01-01");
    std::string message;
    SaveOutcome outcome = SaveOutcome::Nothing;
    EXPECT_FALSE(SaveDomainChange(*user_, message, true, true, {}, &outcome));
    EXPECT_EQ(outcome, SaveOutcome::Expired);
    const std::string expired = ServerMessageText(kMsgDomainExpired);
    EXPECT_EQ(message, expired);
    // The expiry is logged as a type-2 entry with the same text that is returned.
    EXPECT_EQ(OperationLog().back(), "2|" + expired);
    EXPECT_TRUE(Attempts().empty());
}

TEST_F(RefreshTest, RecordsLeftOutOfAFullTextGoInTheNextSubmission) {
    Login("bulk1");
    MarkAll("198.51.100.66");
    std::string message;
    SaveOutcome outcome = SaveOutcome::Nothing;
    // "bulk1" has 80 dirty records, more than one text holds, so at least two accepted submissions
    // must follow.
    ASSERT_TRUE(SaveDomainChange(*user_, message, true, true, {}, &outcome)) << message;
    EXPECT_EQ(outcome, SaveOutcome::Accepted);
    const auto sent = Submissions();
    ASSERT_GE(sent.size(), 2u);
    std::multiset<std::string> names;
    for (const std::string& text : sent) {
        EXPECT_LE(text.size(), kMaxSubmissionText);
        // '#' separates zone groups in a text, and '|' separates a group's "zone,start,expiry"
        // header from its "host,address,..." records. Each name is rebuilt as host.zone.
        for (const std::string_view group : SplitPieces(text, '#')) {
            const auto pieces = SplitPieces(group, '|');
            for (size_t i = 1; i < pieces.size(); ++i) {
                const auto fields = SplitPieces(pieces[i], ',');
                EXPECT_EQ(fields[1], "198.51.100.66");
                names.insert(std::string(fields[0]) + "." + std::string(SplitPieces(pieces[0], ',')[0]));
            }
        }
    }
    // 4 zones × 20 hosts = 80 names, and the set check shows no name was sent twice.
    EXPECT_EQ(names.size(), static_cast<size_t>(kBulkZones * kBulkHosts));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());  // each once
    // The last host of the last zone is the one most likely to be in a later text; its DNS answer
    // shows that text was published too.
    EXPECT_TRUE(Until([] { return DnsAnswer("host19." + ZoneName(kBulkZones - 1)) == "198.51.100.66"; }));
}

TEST_F(RefreshTest, SubmissionsRunOneAtATimeSoAnOlderTextNeverOvertakesANewerOne) {
    Login("vip1");
    MarkAll("198.51.100.101");
    // The fault delays one submission reply by a second, with count 1 so only the first request is
    // slowed.
    Json::Value slow;
    slow["path"] = kSavePath;
    slow["mode"] = "slow";
    slow["seconds"] = 1;
    slow["count"] = 1;
    AddFault(slow);
    // SaveDomainChange is called from another thread while the test thread makes the newer change.
    std::jthread older([this] {
        std::string message;
        EXPECT_TRUE(SaveDomainChange(*user_, message, true, true)) << message;
    });
    // The older submission is at the service (its fault taken) before the newer one is made.
    ASSERT_TRUE(Until([] {
        const Json::Value faults = ParseJson(svc_->Control("GET", "/faults").body);
        const Json::Value& list = faults.isArray() ? faults : faults["faults"];
        for (const auto& fault : list) {
            if (fault["count"].asInt() > 0) {
                return false;
            }
        }
        return true;
    }));
    MarkAll("198.51.100.102");
    std::string message;
    // Made while the older submission is still waiting at the service.
    EXPECT_TRUE(SaveDomainChange(*user_, message, true, true)) << message;
    older.join();
    const auto sent = Submissions();
    // The service log is in arrival order: the older text first, then the newer one. The final DNS
    // answer has to be the newer address.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find(",198.51.100.101,"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find(",198.51.100.102,"), std::string::npos) << sent[1];
    EXPECT_TRUE(Until([] { return DnsAnswer("www.vip1.example.com") == "198.51.100.102"; }));
}

TEST_F(RefreshTest, TheDomainListIsReplacedOnlyWhenANewOneArrived) {
    Login("vip1");
    MarkAll("198.51.100.110");
    struct Case {
        const char* mode;
        const char* code;
        const char* messageKey;
    };
    // Both a closed connection and a coded reply on the domain list request must leave the local
    // groups alone.
    for (const Case& c : {Case{"close", "", "IDS_glMsgNetworkErr"}, Case{"code", "03", "IDS_glErrItem_03"}}) {
        SCOPED_TRACE(c.mode);
        Json::Value fault;
        fault["path"] = "client_getDomainList.php";
        fault["mode"] = c.mode;
        if (*c.code != '\0') {
            fault["code"] = c.code;
        }
        AddFault(fault);
        std::string message;
        EXPECT_FALSE(RefreshDomainList(*user_, message));
        EXPECT_EQ(message, LoadStringIni(c.messageKey));
        EXPECT_EQ(OperationLog().back(), "2|" + message);
        // The groups and their marks are as they were.
        ASSERT_TRUE(Record("vip1.example.com", "ftp").has_value());
        EXPECT_EQ(Record("vip1.example.com", "ftp")->dirty, 1);
        EXPECT_EQ(Record("vip1.example.com", "ftp")->Address(), "198.51.100.110");
        // Faults are cleared each round so the next fault is the only one in force.
        ClearFaults();
    }
    std::string message;
    EXPECT_TRUE(RefreshDomainList(*user_, message)) << message;
    // A list that did arrive replaces the records: marks are gone and the address is the service's
    // own again.
    EXPECT_EQ(Record("vip1.example.com", "ftp")->dirty, 0);
    EXPECT_EQ(Record("vip1.example.com", "ftp")->Address(), "192.0.2.21");
}

// ---- RefreshAddress
// ------------------------------------------------------------------------------------------

TEST_F(RefreshTest, RefreshAddressPublishesTheFollowingNamesOnceByNatMode) {
    // With this stored option ftp is expected to stay out of the submitted text and keep the
    // service's address.
    CUtility::SetRegistryValue("vip1", "ftp.vip1.example.com", "10");  // served, not this machine
    Login("vip1");
    const std::string before = user_->GetStatusText(kStatusConnection);

    // A malformed address is refused: nothing written or sent.
    for (const char* bad : {"", "198.51.100", "198.51.100.7x", "IDS_STRING_NOTHING"}) {
        EXPECT_FALSE(RefreshAddress(*user_, bad, ""));
    }
    EXPECT_EQ(user_->GetStatusText(kStatusAddress), "");
    EXPECT_TRUE(Attempts().empty());

    // Only www is submitted, since ftp's stored option keeps it out.
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.7", ""));
    EXPECT_EQ(Submissions(),
              std::vector<std::string>{"vip1.example.com,2024-01-01,2099-12-31|www,198.51.100.7,A,1"});
    EXPECT_EQ(user_->GetStatusText(kStatusAddress), "198.51.100.7");
    EXPECT_EQ(user_->GetStatusText(kStatusConnection), LoadStringIni("IDS_SUCCESS_CONN"));
    EXPECT_NE(before, user_->GetStatusText(kStatusConnection));
    EXPECT_EQ(OperationLog().back(), "0|IP Change");
    EXPECT_EQ(Posts().back(), (std::pair<uint32_t, uint32_t>{kMsgRedraw, 0}));
    EXPECT_EQ(Record("vip1.example.com", "ftp")->Address(), "192.0.2.21");
    // The dirty mark on www stays so the confirmation thread can check it against DNS.
    EXPECT_EQ(Record("vip1.example.com", "www")->dirty, 1);  // a paid account keeps it for the confirmation
    EXPECT_TRUE(Running());

    // The same address again: nothing at all.
    const size_t logLines = OperationLog().size();
    const size_t posts = Posts().size();
    EXPECT_FALSE(RefreshAddress(*user_, "198.51.100.7", ""));
    EXPECT_EQ(Submissions().size(), 1u);
    EXPECT_EQ(OperationLog().size(), logLines);
    EXPECT_EQ(Posts().size(), posts);

    // Cloud client: written and marked, not submitted.
    SetNatMode(kNatModeYunClient);
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.8", "10.168.0.9"));
    EXPECT_EQ(Submissions().size(), 1u);
    EXPECT_EQ(Record("vip1.example.com", "www")->Address(), "198.51.100.8");
    EXPECT_EQ(user_->GetStatusText(kStatusAddress), "198.51.100.8");

    // NAT user: the VPN address decides and is published; a malformed one is refused.
    SetNatMode(kNatModeUser);
    EXPECT_FALSE(RefreshAddress(*user_, "198.51.100.8", "10.168"));
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.8", "10.168.0.9"));
    EXPECT_EQ(user_->GetStatusText(kStatusAddress), "10.168.0.9");
    ASSERT_EQ(Submissions().size(), 2u);
    EXPECT_EQ(Submissions()[1], "vip1.example.com,2024-01-01,2099-12-31|www,10.168.0.9,A,1");
    // Only the outside address differs from before and the VPN address is the same, so nothing
    // changes.
    EXPECT_FALSE(
        RefreshAddress(*user_, "203.0.113.1", "10.168.0.9"));  // the outside address alone: no change
}

TEST_F(RefreshTest, AFreeAccountsMarksAreClearedAfterACodedReplyAndSlotOneTellsTheTruth) {
    // "free1" is an unpaid account; the initial connection text lets the test check whether it
    // changed.
    Login("free1");
    const std::string initial = user_->GetStatusText(kStatusConnection);

    // Refused with a code: the marks go, the connection text stays, the failure is logged.
    SaveFault("code", "03", 1);
    // RefreshAddress still reports true after a refused submission; the refusal shows up in the
    // log and the marks.
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.20", ""));
    EXPECT_FALSE(AnyDirty());
    EXPECT_FALSE(Running());
    EXPECT_EQ(user_->GetStatusText(kStatusConnection), initial);
    const auto log = OperationLog();
    ASSERT_GE(log.size(), 2u);
    // The refusal is logged before the address change entry.
    EXPECT_EQ(log[log.size() - 2], "2|" + LoadStringIni("IDS_glErrItem_03"));
    EXPECT_EQ(log.back(), "0|IP Change");

    // Accepted: marks cleared, no confirmation thread, both names (the zone's own record too) published.
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.21", ""));
    EXPECT_FALSE(AnyDirty());
    EXPECT_FALSE(Running());
    EXPECT_EQ(user_->GetStatusText(kStatusConnection), LoadStringIni("IDS_SUCCESS_CONN"));
    EXPECT_TRUE(Until([] { return DnsAnswer("free1.example.net") == "198.51.100.21"; }));
    EXPECT_TRUE(Until([] { return DnsAnswer("www.free1.example.net") == "198.51.100.21"; }));

    // Expired: stopped with its own log entry, not reported as connected.
    user_->SetStatusText(kStatusConnection, "before");
    CopyToField(user_->Lock()->groups[0]->expiry, sizeof(DomainGroup::expiry), "2020-01-01");
    const size_t sent = Submissions().size();
    // With the first group expired no submission is made, yet RefreshAddress still returns true.
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.22", ""));
    EXPECT_EQ(Submissions().size(), sent);
    EXPECT_EQ(user_->GetStatusText(kStatusConnection), "before");
    const auto after = OperationLog();
    // The expiry entry comes just before the final address change entry.
    EXPECT_EQ(after[after.size() - 2], "2|" + ServerMessageText(kMsgDomainExpired));
}

TEST_F(RefreshTest, AFreeAccountUnansweredAtFirstIsPublishedWithinOneCycle) {
    Login("free1");
    // The fault closes the connection on every submission until ClearFaults, so the first one gets
    // no reply.
    SaveFault("close");
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.30", ""));
    ClearFaults();
    EXPECT_TRUE(HasUnansweredChanges());
    // A submission with no reply keeps the marks and starts the thread, and DNS still gives the
    // old address.
    EXPECT_TRUE(AnyDirty());  // kept: the change is not lost
    ASSERT_TRUE(Running());
    EXPECT_EQ(DnsAnswer("www.free1.example.net"), "192.0.2.10");
    EXPECT_TRUE(Submissions().empty());

    // Cycle one finds the old answer and submits again. With the faults cleared that is the first
    // accepted submission.
    FinishWait();  // cycle one: the old answer, submitted again
    EXPECT_EQ(Submissions().size(), 1u);
    EXPECT_FALSE(HasUnansweredChanges());
    EXPECT_TRUE(Until([] { return DnsAnswer("www.free1.example.net") == "198.51.100.30"; }));
    // Cycle two sees the new answer, clears the marks and lets the thread end without another
    // submission.
    FinishWait();  // cycle two: confirmed
    EXPECT_TRUE(Until([] { return !Running(); }));
    EXPECT_FALSE(AnyDirty());
    EXPECT_EQ(Submissions().size(), 1u);
}

TEST_F(RefreshTest, TheNextWaitPassSubmitsAnUnansweredChangeWithoutWaitingForTheConfirmationCycle) {
    // A directly connected machine: the first submission after an address change finds no route yet; the
    // network watch's next wake must not wait a whole confirmation cycle to publish it.
    Login("free1");
    SaveFault("close");
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.42", ""));
    ClearFaults();
    ASSERT_TRUE(Running());
    ASSERT_TRUE(HasUnansweredChanges());
    // Resubmitting goes out at once, without advancing the clock. It returns true only when
    // something unanswered was sent, so a second call returns false.
    EXPECT_TRUE(ResubmitUnansweredChanges(*user_));
    EXPECT_EQ(Submissions().size(), 1u);
    EXPECT_FALSE(HasUnansweredChanges());
    EXPECT_FALSE(AnyDirty());  // a free account's coded reply clears the marks
    EXPECT_FALSE(ResubmitUnansweredChanges(*user_));
    EXPECT_TRUE(Until([] { return DnsAnswer("www.free1.example.net") == "198.51.100.42"; }));
}

TEST_F(RefreshTest, WithoutANameServerTheWaitPassSubmitsUnansweredChangesAgain) {
    // "|": neither the NS value nor the key names a name server.
    for (const char* user : {"free1", "vip1"}) {
        // The service is told to give both accounts "|" as their NS value.
        Json::Value fields;
        fields["ns"] = "|";
        ChangeAccount(user, fields);
    }
    Login("free1");
    SaveFault("close");
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.40", ""));
    ClearFaults();
    ASSERT_TRUE(Running());
    // After its first wait the thread finds no name server and ends. The marks and the unanswered
    // state stay, and nothing is sent.
    FinishWait();
    EXPECT_TRUE(Until([] { return !Running(); }));  // cannot check: ends
    EXPECT_TRUE(AnyDirty());
    EXPECT_TRUE(Submissions().empty());
    ASSERT_TRUE(HasUnansweredChanges());
    // With nothing to check against, this is the path that publishes the change.
    EXPECT_TRUE(ResubmitUnansweredChanges(*user_));
    EXPECT_EQ(Submissions().size(), 1u);
    EXPECT_FALSE(AnyDirty());  // a free account's coded reply clears them
    EXPECT_FALSE(ResubmitUnansweredChanges(*user_));
    EXPECT_TRUE(Until([] { return DnsAnswer("www.free1.example.net") == "198.51.100.40"; }));

    // A paid account whose submission was answered: the marks stay, nothing is sent again.
    Login("vip1");
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.41", ""));
    FinishWait();
    EXPECT_TRUE(Until([] { return !Running(); }));
    EXPECT_TRUE(AnyDirty());
    EXPECT_FALSE(ResubmitUnansweredChanges(*user_));
    EXPECT_EQ(Submissions().size(), 2u);
}

// ---- confirmation -----------------------------------------------------------------------------------------

TEST_F(RefreshTest, ConfirmedInTheFirstCycleWithoutResubmission) {
    Login("vip1");
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.50", ""));
    ASSERT_TRUE(Running());
    // DNS already gives the new address before the first cycle, so that cycle confirms it.
    ASSERT_TRUE(Until([] { return DnsAnswer("www.vip1.example.com") == "198.51.100.50"; }));
    FinishWait();
    EXPECT_TRUE(Until([] { return !Running(); }));
    EXPECT_FALSE(AnyDirty());
    EXPECT_EQ(Submissions().size(), 1u);
    EXPECT_EQ(ChangeConfirmation::Instance().MismatchCount(), 0);
    // One 60 s wait in all: the thread ended after its first check.
    EXPECT_EQ(Waits(), std::vector<Clock::Duration>{60s});
}

TEST_F(RefreshTest, AStuckNameServerGetsASubmissionEachCycleReportsAndBackOff) {
    Login("vip1");
    // DNS keeps the old address, so every cycle is a mismatch.
    SetDns(true);
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.60", ""));
    const LoginKeys keys = user_->GetLoginKeys();
    const std::string report = os::StateFile(kRefreshReportFile);
    // After cycle n there are n+1 submissions (the first came from RefreshAddress) and n
    // mismatches. A report appears after cycles 3 and 6 only and is removed once checked, so each
    // later existence check sees only new reports.
    for (int cycle = 1; cycle <= 8; ++cycle) {
        SCOPED_TRACE(cycle);
        FinishWait();
        // From cycle 6 on each cycle is followed by a back-off wait, and that wait has to be
        // finished too.
        if (cycle >= 6) {
            FinishWait();  // the back-off after the cycle
        }
        EXPECT_EQ(Submissions().size(), static_cast<size_t>(cycle + 1));
        EXPECT_EQ(ChangeConfirmation::Instance().MismatchCount(), cycle);
        EXPECT_EQ(os::PathExists(report), cycle == 3 || cycle == 6);
        if (cycle == 3 || cycle == 6) {
            const std::string text = os::ReadWholeFile(report).value_or("");
            // The cycle-3 report starts with "Send command:", the cycle-6 one with "Send
            // command(with random):", matching FormatRefreshReport's first argument of 3 or 6.
            const std::string head = cycle == 3 ? "Send command:user_name=vip1&key=***&randText=***&domain="
                                                : "Send command(with random):user_name=vip1&key=***";
            EXPECT_EQ(text.rfind(head, 0), 0u) << text;
            EXPECT_NE(text.find("\n\nResult:00\nRefresh IP:198.51.100.60\nIP in DNS server:192.0.2.20\n"
                                "Refresh server:"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("DNS Server:" + NsValue() + "\n"), std::string::npos) << text;
            // Neither the login values nor the password may appear anywhere in the report.
            for (const std::string_view secret : {keys.Key(), keys.RandText(), keys.Sid()}) {
                EXPECT_EQ(text.find(std::string(secret)), std::string::npos);
            }
            EXPECT_EQ(text.find("vip1pass"), std::string::npos);
            (void)os::RemoveFile(report);
        }
    }
    // The waits before cycles 1 to 6 are 60 s each. After cycle n (n ≥ 6) the back-off is n × 60 s
    // (360, 420, 480), each followed by the next 60 s cycle wait. Twelve waits in all, the last
    // one still pending.
    const std::vector<Clock::Duration> expected = {60s,  60s, 60s,  60s, 60s,  60s,
                                                   360s, 60s, 420s, 60s, 480s, 60s};
    EXPECT_EQ(Waits(), expected);
    EXPECT_TRUE(AnyDirty());

    // A new submission replaces the waiting thread; its count starts at 0.
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.61", ""));
    EXPECT_TRUE(Running());
    EXPECT_EQ(ChangeConfirmation::Instance().MismatchCount(), 0);
    EXPECT_TRUE(Until([this] { return Waits().size() == 13; }));
}

TEST_F(RefreshTest, NameServersRotateThroughTheNsValue) {
    test::ScriptedDnsServer a(test::LoopbackAddress(71));
    test::ScriptedDnsServer b(test::LoopbackAddress(72));
    ASSERT_TRUE(a.ok() && b.ok());
    test::DnsScript old;
    // Both servers keep answering the old address, so every cycle queries again.
    old.answer.push_back(test::ARecord("@", "192.0.2.20"));
    a.Set("www.vip1.example.com", old);
    b.Set("www.vip1.example.com", old);
    Json::Value fields;
    // The NS value lists both servers separated by '|', and GetNameServers returns them in that
    // order.
    fields["ns"] = a.endpoint() + "|" + b.endpoint();
    ChangeAccount("vip1", fields);
    Login("vip1");
    std::vector<std::string> servers;
    EXPECT_EQ(GetNameServers(*user_, servers), 2);
    EXPECT_EQ(servers, (std::vector<std::string>{a.endpoint(), b.endpoint()}));

    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.70", ""));
    // Running totals after each cycle: the first asks a, the second asks b, the third asks a
    // again.
    const std::pair<int, int> expected[] = {{1, 0}, {1, 1}, {2, 1}};
    for (const auto& [fromA, fromB] : expected) {
        FinishWait();
        EXPECT_EQ(a.Queries("www.vip1.example.com"), fromA);
        EXPECT_EQ(b.Queries("www.vip1.example.com"), fromB);
    }
}

TEST_F(RefreshTest, AnEmptyNsValueUsesTheKeysNameServer) {
    if (test::TestDnsPort() != 53) {
        // The key gives the DNS address without a port, so it only reaches the service's server on
        // port 53.
        GTEST_SKIP() << "the key names the DNS server without a port: needs the private namespace";
    }
    Json::Value fields;
    fields["ns"] = "";
    ChangeAccount("vip1", fields);
    Login("vip1");
    std::vector<std::string> servers;
    EXPECT_EQ(GetNameServers(*user_, servers), 1);
    // An empty NS value leaves only the key's name server, the bare DNS address.
    EXPECT_EQ(servers, std::vector<std::string>{dnsAddress_});
    ASSERT_TRUE(RefreshAddress(*user_, "198.51.100.80", ""));
    ASSERT_TRUE(Until([] { return DnsAnswer("www.vip1.example.com") == "198.51.100.80"; }));
    FinishWait();
    EXPECT_TRUE(Until([] { return !Running(); }));
    EXPECT_FALSE(AnyDirty());
}

TEST_F(RefreshTest, TheZonesOwnRecordIsAskedAsTheZoneInBothChecks) {
    test::ScriptedDnsServer ns(test::LoopbackAddress(73));
    ASSERT_TRUE(ns.ok());
    test::DnsScript here;
    here.answer.push_back(test::ARecord("@", "192.0.2.10"));
    ns.Set("free1.example.net", here);
    ns.Set("www.free1.example.net", here);
    Json::Value fields;
    fields["ns"] = ns.endpoint();
    ChangeAccount("free1", fields);
    // With this stored option www is not this machine's and must not be queried.
    CUtility::SetRegistryValue("free1", "www.free1.example.net", "10");  // not this machine: never asked
    Login("free1");

    user_->SetStatusText(kStatusAddress, "192.0.2.10");
    // The zone's own record (host "NULL") is asked as the zone name itself and matches, giving 1.
    // The "NULL." name is never queried.
    EXPECT_EQ(CheckDomainsInDns(*user_), 1);
    EXPECT_EQ(ns.Queries("free1.example.net"), 1);
    EXPECT_EQ(ns.Queries("NULL.free1.example.net"), 0);
    EXPECT_EQ(ns.Queries("www.free1.example.net"), 0);

    NameServerList list;
    std::string answer, server;
    // ConfirmOneDomain also asks the zone name for "NULL.zone", returns 1 on a match, and gives
    // back the answer and the server it came from.
    EXPECT_EQ(ConfirmOneDomain(*user_, list, "NULL.free1.example.net", answer, server, 0), 1);
    EXPECT_EQ(answer, "192.0.2.10");
    EXPECT_EQ(server, ns.endpoint());
    EXPECT_EQ(ns.Queries("NULL.free1.example.net"), 0);

    // Another expected address: the record is marked; a status text instead of an address: no check.
    user_->SetStatusText(kStatusAddress, "198.51.100.90");
    EXPECT_EQ(CheckDomainsInDns(*user_), 0);
    EXPECT_EQ(Record("free1.example.net", "NULL")->dirty, 1);
    EXPECT_EQ(Record("free1.example.net", "www")->dirty, 0);
    EXPECT_EQ(ConfirmOneDomain(*user_, list, "NULL.free1.example.net", answer, server, 0), 0);
    // The status text in place of an address means there is nothing to compare: -1. An empty name
    // also gives -1.
    user_->SetStatusText(kStatusAddress, LoadStringIni("IDS_STRING_NOTHING"));
    EXPECT_EQ(CheckDomainsInDns(*user_), -1);
    EXPECT_EQ(ConfirmOneDomain(*user_, list, "NULL.free1.example.net", answer, server, 0), -1);
    EXPECT_EQ(ConfirmOneDomain(*user_, list, "", answer, server, 0), -1);
}

// ---- without the service -------------------------------------------------------------------------------

class ReportTest : public test::IsolatedTest {};

TEST_F(ReportTest, TheReportReplacesItsFileRemovesOnlyRegularStaleFilesAndStartsTheProgram) {
    const std::string programs = test::MakeTempDir("programs");
    os::SetProgramDirOverride(programs);
    const std::string args = root_ + "/args";
    {
        std::ofstream script(programs + "/ravelUI");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\n";
    }
    ::chmod((programs + "/ravelUI").c_str(), 0755);
    // The symlinked log's target lies outside the state directory, so the test can check it is
    // never followed or removed.
    const std::string outside = root_ + "/outside.log";
    std::ofstream(outside) << "keep me";
    std::ofstream(state_ + "/CRASH.DMP") << "old";
    std::ofstream(state_ + "/ERRORLOG.TXT") << "old";
    std::filesystem::create_symlink(outside, state_ + "/ravel.log");
    // The earlier report is longer than the new one, so an in-place overwrite would leave its tail
    // behind.
    std::ofstream(state_ + "/" + kRefreshReportFile) << "an earlier report that was longer";

    // Code 3 gives the "Send command:" heading. A blank line follows the command, then one
    // "Name:value" line for each of the other fields.
    const std::string text =
        FormatRefreshReport(3, "user_name=u&key=***", "00", "1.2.3.4", "5.6.7.8", "9.9.9.9", "ns");
    EXPECT_EQ(text,
              "Send command:user_name=u&key=***\n\nResult:00\nRefresh IP:1.2.3.4\nIP in DNS server:5.6.7.8\n"
              "Refresh server:9.9.9.9\nDNS Server:ns\n");
    // Starting the program returns kStillActiveCode. The report replaces the file completely, the
    // two stale regular files are removed, and the symlink and its target are left as they were.
    EXPECT_EQ(ReportLogFile(text), kStillActiveCode);
    EXPECT_EQ(os::ReadWholeFile(state_ + "/" + kRefreshReportFile).value_or(""), text);
    EXPECT_FALSE(os::PathExists(state_ + "/CRASH.DMP"));
    EXPECT_FALSE(os::PathExists(state_ + "/ERRORLOG.TXT"));
    EXPECT_TRUE(std::filesystem::is_symlink(state_ + "/ravel.log"));
    EXPECT_EQ(os::ReadWholeFile(outside).value_or(""), "keep me");
    // The script runs on its own, so the test polls until its args file is written in full.
    ASSERT_TRUE(Until([&] { return os::ReadWholeFile(args).has_value(); }));
    EXPECT_TRUE(Until([&] {
        return os::ReadWholeFile(args).value_or("") ==
               "-CrashReport\n_StatRpt_RefreshIPFailed\n" + state_ + "/" + kRefreshReportFile + "\n";
    })) << os::ReadWholeFile(args).value_or("");

    // Without the program: logged, the report stays.
    (void)os::RemoveFile(programs + "/ravelUI");
    // With no program, -1 is returned, but the report file still holds the new text.
    EXPECT_EQ(ReportLogFile("second"), -1);
    EXPECT_EQ(os::ReadWholeFile(state_ + "/" + kRefreshReportFile).value_or(""), "second");
    EXPECT_EQ(
        FormatRefreshReport(6, "a", "b", "c", "d", "e", "f").rfind("Send command(with random):a\n\n", 0), 0u);
}

TEST(NameServerText, SplitAtBarsWithoutEmptyPiecesAndBounded) {
    EXPECT_EQ(SplitNameServers("a|b"), (std::vector<std::string>{"a", "b"}));
    // Leading, doubled and trailing bars give no empty pieces.
    EXPECT_EQ(SplitNameServers("|a||b|"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(SplitNameServers("").empty());
    EXPECT_TRUE(SplitNameServers("|").empty());
    // A 300-character name is cut to kMaxNameServerText.
    EXPECT_EQ(SplitNameServers(std::string(300, 'n'))[0].size(), kMaxNameServerText);
    // Host "NULL" stands for the zone's own record, so the query name is the zone itself.
    EXPECT_EQ(DnsQueryName("NULL", "example.net"), "example.net");
    EXPECT_EQ(DnsQueryName("www", "example.net"), "www.example.net");
}

TEST(SubmissionTexts, EveryDirtyFollowingRecordGoesOnceWithinTheLimit) {
    DomainGroups groups;
    for (size_t slot = 0; slot < 5; ++slot) {
        // Each group is zeroed before it is filled, so fields the test does not set are empty. All
        // five groups are filled to kMaxDomainRecords.
        DomainGroup& group = groups[slot].emplace();
        std::memset(&group, 0, sizeof group);
        CopyToField(group.name, sizeof group.name, ZoneName(static_cast<int>(slot)));
        CopyToField(group.expiry, sizeof group.expiry, "2099-12-31");
        for (size_t r = 0; r < kMaxDomainRecords; ++r) {
            DomainRecord& record = group.records[r];
            CopyToField(record.host, sizeof record.host, "h" + std::to_string(r));
            CopyToField(record.address, sizeof record.address, "203.0.113.200");
            // A record is expected in the texts only when it is dirty (r % 3 != 0) and local (r %
            // 5 != 0). For r from 0 to 14 that is 1, 2, 4, 7, 8, 11, 13 and 14: 8 of 15.
            record.dirty = r % 3 != 0 ? 1 : 0;
            record.bLocalIP = r % 5 != 0 ? 1 : 0;
        }
    }
    size_t saved = 0;
    // The callback is expected once for every record, whether or not that record goes into a text.
    const auto texts = UnParseAll(groups, [&saved](std::string_view, bool, bool) { ++saved; });
    EXPECT_EQ(saved, 5u * kMaxDomainRecords);
    ASSERT_GE(texts.size(), 2u);
    std::multiset<std::string> sent;
    for (const std::string& text : texts) {
        EXPECT_LE(text.size(), kMaxSubmissionText);
        for (const std::string_view group : SplitPieces(text, '#')) {
            const auto pieces = SplitPieces(group, '|');
            for (size_t i = 1; i < pieces.size(); ++i) {
                sent.insert(std::string(SplitPieces(pieces[0], ',')[0]) + "/" +
                            std::string(SplitPieces(pieces[i], ',')[0]));
            }
        }
    }
    // The same rule counted over one group's records; five groups make five times that.
    size_t expected = 0;
    for (size_t r = 0; r < kMaxDomainRecords; ++r) {
        expected += (r % 3 != 0 && r % 5 != 0) ? 1 : 0;
    }
    EXPECT_EQ(sent.size(), 5 * expected);
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
    std::string first;
    // UnParse returns a positive value, and the first text it builds is the first one UnParseAll
    // returns.
    EXPECT_EQ(UnParse(groups, first, [](std::string_view, bool, bool) {}) > 0, true);
    EXPECT_EQ(first, texts[0]);
}

}  // namespace
}  // namespace ravel
