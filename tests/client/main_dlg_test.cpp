// The main window controller without a window: login outcomes and what they tell the desktop side, the
// shared-message codes, the commands, both saves, the refresh button, repair, the user-status check,
// re-login, the exit with everything joined, the bounded waits for the desktop side, the automatic
// login's retry and where the credentials come from. A scripted engine, a recording view, a private
// section set and a real account object; the controller runs on a thread of the test with 1 ms steps.
#include "client/main_dlg.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/main_dlg_impl.h"
#include "client/window/session_param.h"
#include "client/window/window_host.h"
#include "engine/account/user.h"
#include "ipc/segment_records.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/language.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "platform/utility.h"
#include "protocol/service_hosts.h"
#include "tests/client/fake_client_engine.h"
#include "tests/client/recording_view.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using test::FakeClientEngine;
using test::RecordingView;
using Outcome = CUser::LoginOutcome;

// Login replies: a paid (VIP) account, a free one and a NAT user, each with two zones.
std::string Reply(const char* key) {
    return std::string("key=") + key +
           "ns1.example.net-abc&randText=r4nd&NS=ns1.example.net|ns2.example.net&sid=S123"
           "%example.com,2020-01-01,9999-12-31|www,1.2.3.4,A,1|ftp,1.2.3.4,A,1#example.net,2020-01-01,"
           "9999-12-31|@,5.6.7.8,A,0";
}
const std::string kPaid = Reply("111");
const std::string kFree = Reply("101");
const std::string kNatUser = Reply("141");

// The log lines of the process, captured through the log binding's sink.
std::mutex g_logLock;
// Written from the controller's threads and read from the test thread, so every access takes
// g_logLock. SetUp clears it before each test.
std::vector<std::string> g_log;
// Installed with log::SetProcessSink in SetUp. Every line is kept whole, whatever its level.
void CollectLog(int /*level*/, const char* line) {
    std::lock_guard held(g_logLock);
    g_log.emplace_back(line);
}
std::string LogText() {
    std::lock_guard held(g_logLock);
    // Lines are joined without separators, so a search only works reliably for text that lies
    // within one line.
    std::string all;
    for (const auto& l : g_log) {
        all += l;
    }
    return all;
}
// Counts lines that contain text, not occurrences; a line holding it twice counts once. Exact
// counts in the tests depend on the log having been cleared before the client started.
size_t LogCount(const std::string& text) {
    std::lock_guard held(g_logLock);
    size_t n = 0;
    for (const auto& l : g_log) {
        n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Polls done every millisecond and returns false once the deadline has passed. done is checked
// before the deadline, so a condition that is already true returns at once.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string Text(const char* section, const char* key) {
    // Expected texts are read from the same language file the controller uses, so expectations
    // follow whatever that file holds.
    return LoadLanguageText(section, key, "");
}

// One client: queue, view, engine, account and the controller running on a thread of the test.
struct Client {
    // queue is declared first and runner last, so on destruction the thread object goes first and
    // dlg goes before the view, engine, account and queue it was given.
    Client(UserSegments* segments, ControllerOptions options, FakeClientEngine::Script script,
           bool takeSignals = false, bool sessionNotifications = false) {
        // Set before the controller exists, because the controller calls
        // RegisterSessionNotification once at start.
        view.AnswerSessionNotification(sessionNotifications);
        std::string error;
        // Only the signal test asks the queue to take signals. EXPECT_NE reports a failed create
        // together with its error text.
        queue = CMessageQueue::Create({.takeSignals = takeSignals, .onSecondSignal = {}}, &error);
        EXPECT_NE(queue, nullptr) << error;
        // A real account bound to the state folder's "tarsel.log", the same file the log command
        // reads in the log and password test.
        user = std::make_unique<CUser>(os::StateFile("tarsel.log"));
        engine = std::make_unique<FakeClientEngine>(*user);
        engine->SetScript(std::move(script));
        // Replaces any uiMessageSent the options carried. The hook captures this, which is why
        // Client can be neither copied nor moved. Codes arrive from several controller threads, so
        // codesLock guards the list.
        options.uiMessageSent = [this](int32_t code) {
            std::lock_guard held(codesLock);
            codes.push_back(code);
        };
        dlg = std::make_unique<CTarselFreeDlg>(*queue, view, *engine, *user, segments, std::move(options));
        // ran becomes true only after Run returns, which the signal test polls to see the
        // controller end.
        runner = std::jthread([this] {
            dlg->Run();
            ran = true;
        });
    }
    // Exiting in the destructor ends the controller's thread even when an ASSERT left the test
    // early.
    ~Client() { Exit(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // After Exit or a test's own join the runner is no longer joinable, so a second exit posts
    // nothing. If Run already ended through WM_RAVEL_EXIT, the posted command goes unhandled and
    // join returns at once.
    void Exit() {
        if (runner.joinable()) {
            queue->Post(kMsgCommand, kCmdExit);
            runner.join();
        }
    }
    std::vector<int32_t> Codes() {
        std::lock_guard held(codesLock);
        return codes;
    }
    bool HasCode(int32_t code) {
        const auto all = Codes();
        return std::find(all.begin(), all.end(), code) != all.end();
    }
    // Waits until the (count)th login has finished.
    bool LoginsDone(size_t count) {
        // The count covers every login since the log was last cleared. For example, the retry
        // test's second client waits for 6: five logins from the first client and one of its own.
        return WaitFor([&] { return LogCount("CTarselFreeDlg::OnButtonLogin Finish") >= count; });
    }
    bool HasLine(const std::string& line) {
        // Needs the whole line to match, unlike the view's Count, which takes a prefix.
        const auto lines = view.Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::unique_ptr<CMessageQueue> queue;
    RecordingView view;
    std::unique_ptr<CUser> user;
    std::unique_ptr<FakeClientEngine> engine;
    std::mutex codesLock;
    std::vector<int32_t> codes;
    std::unique_ptr<CTarselFreeDlg> dlg;
    std::atomic<bool> ran{false};
    std::jthread runner;
};

class MainDlgTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        {
            std::lock_guard held(g_logLock);
            g_log.clear();
        }
        // Installed after the clear, so no earlier test's lines remain.
        log::SetProcessSink(CollectLog);
        segments_ = std::make_unique<UserSegments>("alice", false);
        // Two arguments with an account argument start an automatic login. The name is lowercased:
        // "Alice" logs in as alice.
        options_.argumentCount = 2;
        options_.accountArgument = "Alice";
        options_.programFolder = "/opt/ravel";
        // 1 ms steps with small step counts keep every bounded wait short; the tests about waiting
        // change these values.
        options_.uiStep = 1ms;
        options_.loginWaitSteps = 20;
        options_.domainListWaitSteps = 5;
        options_.waitForUiLimit = 5s;
        options_.repairPause = 1ms;
        options_.exitPause = 1ms;
        // With these values the retry waits come out as 5, 10, 12 and 12 ms: each wait doubles, up
        // to retryMax.
        options_.retryFirst = 5ms;
        options_.retryMax = 12ms;
        options_.trayRetry = 1ms;
        // One second keeps the purchase link's shade timer quiet. The timer and shade tests set 1
        // ms.
        options_.shadeStep = 1s;
        script_.reply = kPaid;
    }
    void TearDown() override {
        // The client goes first, so its thread is joined while the sections it was given still
        // exist.
        client_.reset();
        segments_.reset();
        // The account name and the sink are reset, so nothing from this test reaches the next one.
        CUtility::SetAccountUserName("");
        log::SetProcessSink(nullptr);
        IsolatedTest::TearDown();
    }
    Client& Start() {
        // options_ and script_ are copied, so a change made after Start affects only later
        // clients. This is why the loops set script_ before each Start.
        client_ = std::make_unique<Client>(segments_.get(), options_, script_, false, sessionNotifications_);
        return *client_;
    }
    static void ClearLog() {
        std::lock_guard held(g_logLock);
        g_log.clear();
    }
    // Started with the account argument, logged in (the log starts anew).
    Client& StartLoggedIn() {
        // Cleared first, because LoginsDone(1) counts from the cleared log.
        ClearLog();
        Client& c = Start();
        EXPECT_TRUE(c.LoginsDone(1));
        return c;
    }
    static void SaveProfile(const std::string& name, const std::string& password) {
        // The existing file is read (empty when missing) and extended, so repeated calls keep
        // earlier users. The initialisation test relies on this for alice and bob.
        std::string bytes = os::ReadWholeFile(os::StateFile(kProfileFileName)).value_or(std::string());
        // An ASSERT in a void helper returns only from the helper; the test goes on.
        ASSERT_NE(PutProfileRecord(bytes, name, password), ProfileChange::kInvalid);
        ASSERT_TRUE(WriteUserProfileFile(os::StateFile(kProfileFileName), bytes));
    }
    // The desktop side writes a code into "ExeMessageEvent" and waits until the client has taken it.
    bool SendCode(int32_t code) {
        // The client marks a code as taken by writing 0 back. SendCode returns false if that does
        // not happen within the default 10 s.
        segments_->exeMessage.WriteInt(code);
        return WaitFor([&] { return segments_->exeMessage.ReadInt() == 0; });
    }

    std::unique_ptr<UserSegments> segments_;
    ControllerOptions options_;
    FakeClientEngine::Script script_;
    std::unique_ptr<Client> client_;
    bool sessionNotifications_ = false;  // what the view's RegisterSessionNotification answers
};

// ---- login -------------------------------------------------------------------------------------------

TEST_F(MainDlgTest, LoginOutcomesTellTheDesktopSideAndStartTheWorkerOnce) {
    struct Case {
        const char* name;
        std::string reply;
        FakeClientEngine::LoginStep login;
        int groupCheck;
        int natMode;
        bool adapterInstalled;
        const char* vendor;
        int networkNat;
        std::vector<int32_t> codes;  // in order, after the start's status (8)
        const char* kindKey;         // LoadStringini key of the kind text; null: no kind written
        const char* rank;
    };
    const std::vector<Case> cases = {
        {"vip", kPaid, {}, 1, -1, true, "", 0, {8, 10, 8, 9}, "IDS_VIPUSER", "1"},
        {"free", kFree, {}, 1, -1, true, "", 0, {8, 10, 8, 9}, "IDS_FREEUSER", "0"},
        {"vip on a cloud channel", kPaid, {}, 1, 2, true, "", 0, {8, 10, 8, 9}, "IDS_NATYUNCLIENT", "1"},
        {"refused",
         kPaid,
         {false, Outcome::Refused, "wrong password"},
         1,
         -1,
         true,
         "",
         0,
         {8, 11},
         nullptr,
         nullptr},
        {"group check fails", kPaid, {}, 0, -1, true, "", 0, {8, 11}, nullptr, nullptr},
        {"NAT user without adapter", kNatUser, {}, 1, 0, false, "", 0, {8, 33}, nullptr, nullptr},
        {"NAT user with adapter", kNatUser, {}, 1, 0, true, "", 0, {8, 10, 8, 9}, "IDS_NATUSER", "4"},
        {"line NAT", kPaid, {}, 1, -1, true, "Pelorin", 1, {8, 10, 8, 9, 25}, "IDS_VIPUSER", "1"},
        {"carrier NAT", kPaid, {}, 1, -1, true, "pelorin", 2, {8, 10, 8, 9, 27}, "IDS_VIPUSER", "1"},
        {"no NAT check for another vendor",
         kPaid,
         {},
         1,
         -1,
         true,
         "acme",
         2,
         {8, 10, 8, 9},
         "IDS_VIPUSER",
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vendor is set for each case. The rank is removed from both the global and alice's
        // scope, and the kind section is emptied, so no case sees the previous case's results.
        CUtility::SetRegistryValue("", reg::kVendor, c.vendor);
        CUtility::DeleteRegistryValue("", reg::kRank);
        CUtility::DeleteRegistryValue("alice", reg::kRank);
        segments_->userIsVipOrNot.WriteText("");
        script_.reply = c.reply;
        script_.logins = {c.login};
        script_.groupCheck = c.groupCheck;
        script_.natMode = c.natMode;
        script_.adapterInstalled = c.adapterInstalled;
        script_.networkNat = c.networkNat;
        {
            std::lock_guard held(g_logLock);
            g_log.clear();
        }
        Client& client = Start();
        ASSERT_TRUE(client.LoginsDone(1));
        // A case with a kind key is a successful login; the failing cases have null kind and rank.
        const bool succeeded = c.kindKey != nullptr;
        // The trailing blank makes the prefix match any password after the name.
        EXPECT_EQ(client.engine->Count("Login alice "), 1u);
        // A successful login starts the worker exactly once, with argument 0 since the client is
        // not silent; a failed one starts none.
        EXPECT_EQ(client.engine->Count("StartWorker 0"), succeeded ? 1u : 0u);
        // Only the two cases with the same vendor written in different letter case, and with a
        // nonzero networkNat, expect one NAT probe. The other vendor's case, also with networkNat
        // 2, expects none.
        EXPECT_EQ(client.engine->Count("IsNetworkNAT"),
                  c.networkNat != 0 && std::string(c.vendor) != "acme" ? 1u : 0u);
        if (succeeded) {
            const std::string kind = Text("LoadStringini", c.kindKey);
            EXPECT_EQ(segments_->userIsVipOrNot.ReadText(), kind);
            const auto lines = client.view.Lines();
            ASSERT_FALSE(lines.empty());
            // The title is drawn twice: at start and after the login.
            EXPECT_EQ(client.view.Count("SetTitle "), 2u);
            // The size check keeps the substr start inside the line before the test compares the
            // "(kind)" ending.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind("SetTitle ", 0) == 0 && l.size() > kind.size() + 2 &&
                       l.substr(l.size() - kind.size() - 2) == "(" + kind + ")";
            }));
            // The rank is written to both the global scope and the user's scope.
            EXPECT_EQ(CUtility::GetRegistryValue("", reg::kRank).value_or("-"), c.rank);
            EXPECT_EQ(CUtility::GetRegistryValue("alice", reg::kRank).value_or("-"), c.rank);
            EXPECT_TRUE(client.HasLine("ShowPanel Account"));
        } else {
            EXPECT_EQ(segments_->userIsVipOrNot.ReadText(), "");
            EXPECT_FALSE(CUtility::GetRegistryValue("", reg::kRank).has_value());
            EXPECT_FALSE(client.HasLine("ShowPanel Account"));
        }
        // After a failed login the message box holds the engine's message, or "group refused" when
        // the group check failed.
        if (c.codes.back() == WM_RAVEL_LOGIN_FAILED) {
            EXPECT_EQ(segments_->messageBox.ReadText(), c.login.ok ? "group refused" : c.login.message);
        }
        // A NAT account without an adapter tells the engine exactly once that no adapter is
        // present.
        if (c.codes.back() == WM_RAVEL_INSTALL_ADAPTER) {
            EXPECT_EQ(client.engine->Count("SetHaveAdapter 0"), 1u);
        }
        // Codes are compared after the exit, so no code can still be arriving.
        client.Exit();
        EXPECT_EQ(client.Codes(), c.codes);
        client_.reset();
    }
    // The vendor is blanked so later tests do not see the last case's value.
    CUtility::SetRegistryValue("", reg::kVendor, "");
}

TEST_F(MainDlgTest, CredentialsComeFromTheCommandLineTheProfileOrTheServiceAndNeverReachTheLog) {
    struct Case {
        const char* name;
        int argumentCount;
        const char* profileUser;  // saved profile (null: none)
        const char* profilePassword;
        const char* sharePassword;  // the service's "DDNSPassword" text
        const char* commandLineUser;
        const char* commandLinePassword;
        const char* expectLogin;
    };
    const std::vector<Case> cases = {
        {"profile first, name without regard to case", 2, "ALICE", "Pw-Profile-71", "Pw-Share-72", "", "",
         "Login alice Pw-Profile-71"},
        {"service section without a profile", 2, nullptr, nullptr, "Pw-Share-72", "", "",
         "Login alice Pw-Share-72"},
        {"another user's profile is not taken", 1, "bob", "Pw-Profile-71", "Pw-Share-72", "", "",
         "Login alice Pw-Share-72"},
        {"three arguments", 3, "alice", "Pw-Profile-71", "Pw-Share-72", "CaRoL", "Pw-Line-73",
         "Login carol Pw-Line-73"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The profile is removed for each case, so only that case's saved profile exists.
        os::RemoveFile(os::StateFile(kProfileFileName));
        if (c.profileUser != nullptr) {
            SaveProfile(c.profileUser, c.profilePassword);
        }
        // The service's password section, which the first three cases expect to be used when no
        // matching profile exists.
        segments_->ddnsPassword.WriteText(c.sharePassword);
        options_.argumentCount = c.argumentCount;
        options_.commandLineUser = c.commandLineUser;
        options_.commandLinePassword = c.commandLinePassword;
        Client& client = Start();
        // front() must be the login: the test expects no engine call to be recorded before it.
        ASSERT_TRUE(WaitFor([&] { return client.engine->Count("Login ") == 1; }));
        EXPECT_EQ(client.engine->Calls().front(), c.expectLogin);
        client.Exit();
        client_.reset();
    }
    const std::string log = LogText();
    // No password string from any case may appear in any log line.
    for (const char* secret : {"Pw-Profile-71", "Pw-Share-72", "Pw-Line-73"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
    }
    // The masked forms the controller logs instead: names are shown, and passwords appear as ***.
    EXPECT_NE(log.find("username = [alice] sharePasswd = [***] passwd = [***]"), std::string::npos);
    EXPECT_NE(log.find("Get Passwd  username = [carol] ,passwd = [***]"), std::string::npos);
    // Three arguments without the service's slot sections: nothing handed over, and said so.
    EXPECT_NE(log.find("no service slot sections: user [carol]"), std::string::npos);
    // After the last, three-argument case, the section holds the command line's password.
    EXPECT_EQ(segments_->ddnsPassword.ReadText(), "Pw-Line-73");
}

// Started with the account argument, the automatic login goes with the command line's credentials; when
// it is refused, a login from the panel goes with what was typed there, unless the suite locks the fields.
TEST_F(MainDlgTest, APanelLoginTakesTheTypedCredentialsUnlessTheSuiteLocksThem) {
    struct Case {
        const char* name;
        const char* vendor;
        const char* expectPanelLogin;
    };
    const Case cases[] = {
        {"typed credentials", "", "Login bob Pw-Typed-75"},
        {"fields locked by the suite", "RUZAVA1", "Login alice Pw-Share-72"},
    };
    // The single refused step stays for every login, so the login panel remains and the panel's
    // login is refused too.
    script_.logins = {{false, Outcome::Refused, "wrong password"}};
    segments_->ddnsPassword.WriteText("Pw-Share-72");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUtility::SetRegistryValue("", reg::kVendor, c.vendor);
        ClearLog();
        Client& client = Start();
        ASSERT_TRUE(client.LoginsDone(1));
        // Typed on the panel after the automatic login was refused.
        client.view.EditLoginFields({"bob", "Pw-Typed-75", false});
        client.queue->Post(kMsgCommand, kCmdLogin);
        // Both logins are counted: the automatic one and the panel's.
        ASSERT_TRUE(client.LoginsDone(2));
        std::vector<std::string> logins;
        for (const std::string& call : client.engine->Calls()) {
            if (call.starts_with("Login ")) {
                logins.push_back(call);
            }
        }
        // With the suite's vendor value the panel's login repeats the automatic one's name and the
        // service password, ignoring what was typed.
        EXPECT_EQ(logins, (std::vector<std::string>{"Login alice Pw-Share-72", c.expectPanelLogin}));
        client.Exit();
        client_.reset();
    }
    CUtility::SetRegistryValue("", reg::kVendor, "");
}

TEST_F(MainDlgTest, ThreeArgumentsHandTheUserToTheServicesSlotSectionsWhenTheyExist) {
    // Opened before the client starts, so the controller finds the slot sections.
    const ServiceSlotSections service(0, SectionOpen::kOpenOrCreate);  // the service made them first
    segments_.reset();
    segments_ = std::make_unique<UserSegments>("alice", false);
    options_.argumentCount = 3;
    options_.commandLineUser = "Dave";
    options_.commandLinePassword = "Pw-Line-74";
    Client& client = Start();
    ASSERT_TRUE(client.LoginsDone(1));
    // The command line's name arrives lowercased, while the password is passed unchanged.
    EXPECT_EQ(service.username.ReadText(), "dave");
    EXPECT_EQ(service.password.ReadText(), "Pw-Line-74");
    EXPECT_EQ(service.processID.ReadInt(), static_cast<int32_t>(os::CurrentProcessId()));
    client.Exit();
    client_.reset();
    segments_.reset();
}

TEST_F(MainDlgTest, InitialisationDrawsTheWindowAndDisablesCredentialsForTheSuite) {
    // This vendor value makes the controller disable the credential fields; the test waits for
    // that line.
    CUtility::SetRegistryValue("", reg::kVendor, "RUZAVA1");
    options_.accountArgument = "";  // no credentials: no login, the login panel stays
    SaveProfile("alice", "Pw-Profile-71");
    SaveProfile("bob", "");
    Client& client = Start();
    // SetCredentialsEnabled 0 serves as the sign that initialisation has drawn the window.
    ASSERT_TRUE(WaitFor([&] { return client.HasLine("SetCredentialsEnabled 0"); }));
    // Title: the about text, "_", the process id, a blank and the version.
    const std::string title = Text("AboutDlg", "about004") + "_" + std::to_string(os::CurrentProcessId()) +
                              " " + CUtility::GetCurVersion();
    EXPECT_TRUE(client.HasLine("SetTitle " + title));
    EXPECT_TRUE(client.HasLine("SetControlText 1006 " + Text("MainDlg", "Text0")));
    EXPECT_TRUE(client.HasLine("SetControlText 1015 " + Text("MainDlg", "Text16")));
    EXPECT_TRUE(client.HasLine("SetControlText 1016 " + Text("MainURL", "TextUrl")));
    EXPECT_TRUE(client.HasLine("SetControlText 1077 " + Text("MainDlg", "Text19")));
    EXPECT_TRUE(client.HasLine("SetControlVisible 1077 0"));
    EXPECT_TRUE(client.HasLine("ShowPanel Login"));
    // Saved names in file order, then the entry that clears the list.
    EXPECT_TRUE(client.HasLine("SetUserList alice bob " + Text("MainDlg", "Text21")));
    EXPECT_FALSE(client.HasLine("MoveOffScreen"));
    EXPECT_EQ(client.engine->Count("Login"), 0u);

    // Typing a saved name fills its password; choosing the clear entry deletes the profile file and
    // empties the box.
    client.view.EditLoginFields({"ALICE", "", false});
    // A name typed in another letter case still fills the saved password, and the typed name stays
    // as it was.
    client.queue->Post(kMsgCommand, kCmdUserCombo, kComboEdited);
    ASSERT_TRUE(WaitFor([&] { return client.HasLine("SetLoginFields ALICE 1"); }));
    EXPECT_EQ(client.view.GetLoginFields().password, "Pw-Profile-71");
    client.view.EditLoginFields({Text("MainDlg", "Text21"), "", false});
    client.queue->Post(kMsgCommand, kCmdUserCombo, kComboSelected);
    // HasLine needs the exact text, so this waits for a list with no entries at all.
    ASSERT_TRUE(WaitFor([&] { return client.HasLine("SetUserList"); }));
    EXPECT_FALSE(os::PathExists(os::StateFile(kProfileFileName)));
    client.Exit();
    CUtility::SetRegistryValue("", reg::kVendor, "");
}

// ---- the waits for the desktop side ---------------------------------------------------------------------

TEST_F(MainDlgTest, WaitsForTheDesktopSideAreSkippedWithoutOneAndBoundedWithOne) {
    // Nobody takes the codes from the slot. Without a desktop side nothing waits for them.
    options_.uiStep = 40ms;
    // 40 ms times 50 steps is 2 s per wait, so a login that finishes under 1.5 s shows that no
    // wait took place.
    options_.loginWaitSteps = 50;
    options_.domainListWaitSteps = 50;
    auto start = std::chrono::steady_clock::now();
    {
        Client& client = Start();
        ASSERT_TRUE(client.LoginsDone(1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms)
            << "waited for a desktop side that is not there";
        client.Exit();
        client_.reset();
    }
    // With one that never reads: each wait ends after its steps.
    options_.uiStep = 1ms;
    // 30 steps of 1 ms give the 30 ms lower bound checked below.
    options_.loginWaitSteps = 30;
    options_.domainListWaitSteps = 10;
    // A desktop side now holds the sections but never reads, so each wait runs out its steps.
    script_.desktopSideHolds = true;
    {
        std::lock_guard held(g_logLock);
        g_log.clear();
    }
    start = std::chrono::steady_clock::now();
    Client& client = Start();
    ASSERT_TRUE(client.LoginsDone(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "the login's wait for slot 0 was skipped";
    // The worker still starts once after the waits have run out.
    EXPECT_EQ(client.engine->Count("StartWorker"), 1u);
    client.Exit();
}

TEST_F(MainDlgTest, ATerminationSignalEndsAWaitForTheDesktopSide) {
    // A desktop side holds the sections but never reads the state slot: the login's wait for slot 0 would
    // last its whole bound (here 100 s). The signal, taken while the controller waits, ends it at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    // Blocked before the controller's thread is made, so the signal stays pending for the queue
    // instead of ending the process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);  // the controller's thread inherits the mask
    options_.uiStep = 1ms;
    // 100000 steps of 1 ms would be a wait of 100 s.
    options_.loginWaitSteps = 100000;
    script_.desktopSideHolds = true;
    // takeSignals is true only here.
    client_ = std::make_unique<Client>(segments_.get(), options_, script_, true);
    // The success line comes before the wait for slot 0, so the signal arrives while the
    // controller waits or is about to.
    ASSERT_TRUE(WaitFor([] { return LogCount("CTarselFreeDlg::OnButtonLogin Login Success") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    // Sent to the runner thread itself, where the inherited mask keeps it pending.
    ASSERT_EQ(pthread_kill(client_->runner.native_handle(), SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return client_->ran.load(); }, 5s)) << "the wait outlived the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The wait ended before the worker could be started.
    EXPECT_EQ(client_->engine->Count("StartWorker"), 0u);
    // The client is joined before the old mask is restored.
    client_.reset();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(MainDlgTest, AFreeAccountWaitsForTheDesktopSideUntilItSaysSoOrTheLimit) {
    // A free account with a desktop side present waits for WM_RAVEL_WAIT_UI before the worker
    // starts.
    script_.reply = kFree;
    script_.desktopSideHolds = true;
    options_.loginWaitSteps = 2;
    options_.domainListWaitSteps = 2;
    {
        Client& client = Start();
        ASSERT_TRUE(WaitFor([&] { return client.HasCode(WM_RAVEL_DOMAINLIST_CHANGED); }));
        // Gives a start that came too early the time to show up before the count is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(client.engine->Count("StartWorker"), 0u) << "started before WM_RAVEL_WAIT_UI";
        // The desktop side answers, and the worker may start.
        ASSERT_TRUE(SendCode(WM_RAVEL_WAIT_UI));
        ASSERT_TRUE(WaitFor([&] { return client.engine->Count("StartWorker") == 1; }));
        client.Exit();
        client_.reset();
    }
    // Never told: the wait ends at its limit; an exit ends it at once.
    options_.waitForUiLimit = 60ms;
    {
        Client& client = Start();
        ASSERT_TRUE(WaitFor([&] { return client.engine->Count("StartWorker") == 1; }));
        client.Exit();
        client_.reset();
    }
    // A limit far beyond the test's length: only the exit can end this wait.
    options_.waitForUiLimit = 600s;
    Client& client = Start();
    ASSERT_TRUE(WaitFor([&] { return client.HasCode(WM_RAVEL_DOMAINLIST_CHANGED); }));
    const auto start = std::chrono::steady_clock::now();
    client.Exit();
    // The exit is not held up by the wait, and the worker never starts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(client.engine->Count("StartWorker"), 0u);
}

// ---- the automatic login's retry ------------------------------------------------------------------------

TEST_F(MainDlgTest, AnAutomaticLoginWithoutNetworkIsRetriedWithDoublingWaitsButARefusalIsNot) {
    const FakeClientEngine::LoginStep network{false, Outcome::Network, "no server"};
    // Four network failures, then the default successful step, which stays once it is the last
    // one.
    script_.logins = {network, network, network, network, {}};
    std::mutex finishedLock;
    std::vector<std::pair<bool, Outcome>> finished;
    // Called once for each finished login, with its result and outcome.
    options_.loginFinished = [&](bool loggedIn, Outcome outcome) {
        std::lock_guard held(finishedLock);
        finished.emplace_back(loggedIn, outcome);
    };
    Client& client = Start();
    ASSERT_TRUE(client.LoginsDone(5));
    {
        std::lock_guard held(finishedLock);
        EXPECT_EQ(finished, (std::vector<std::pair<bool, Outcome>>{{false, Outcome::Network},
                                                                   {false, Outcome::Network},
                                                                   {false, Outcome::Network},
                                                                   {false, Outcome::Network},
                                                                   {true, Outcome::Ok}}));
    }
    EXPECT_EQ(client.engine->Count("Login "), 5u);
    EXPECT_EQ(client.engine->Count("StartWorker"), 1u);
    // The waits double from retryFirst: 5 ms, then 10 ms, then 20 ms capped to 12 ms, used twice
    // for the last two retries.
    EXPECT_EQ(LogCount("login again in 5 ms"), 1u);
    EXPECT_EQ(LogCount("login again in 10 ms"), 1u);
    EXPECT_EQ(LogCount("login again in 12 ms"), 2u) << "the longest wait";
    const auto times = client.engine->LoginTimes();
    ASSERT_EQ(times.size(), 5u);
    // Each gap between login attempts is at least the wait logged before it.
    EXPECT_GE(times[1] - times[0], 5ms);
    EXPECT_GE(times[2] - times[1], 10ms);
    EXPECT_GE(times[4] - times[3], 12ms);
    client.Exit();
    client_.reset();
    // Removed so the refused client reports to no callback.
    options_.loginFinished = nullptr;

    script_.logins = {{false, Outcome::Refused, "wrong password"}};
    Client& refused = Start();
    // The log was not cleared, so 6 means the first client's five logins plus this client's one.
    ASSERT_TRUE(refused.LoginsDone(6));
    // Longer than retryMax: any retry would have happened by now.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(refused.engine->Count("Login "), 1u);
    // All four lines come from the first client.
    EXPECT_EQ(LogCount("login again in"), 4u) << "none after the refusal";
}

// ---- the shared-message thread ----------------------------------------------------------------------------

TEST_F(MainDlgTest, EachSharedCodeIsHandledOnceAndUnknownCodesAreOnlyLogged) {
    Client& client = StartLoggedIn();
    struct Case {
        int32_t code;
        const char* call;  // the engine call it leads to
    };
    // In an order where no action's later calls count for a case after it.
    const std::vector<Case> cases = {
        {WM_RAVEL_BTN_SAVE, "SettleSubmission"},
        {WM_RAVEL_VERIFYSUCCESS, "SetVerificationResult 1"},
        {WM_RAVEL_VERIFYFAILED, "SetVerificationResult 2"},
        {WM_RAVEL_YUNINFOCHANGE, "SetCloudInfoChanged"},
        {WM_RAVEL_CHECKUSERSTATUS, "CheckYunParseUserStatus"},
        {WM_RAVEL_BTN_REFRESH, "RefreshDomainList"},
        {WM_RAVEL_REPAIR, "GetMyOutIP"},
        {WM_RAVEL_RELOGIN, "StopWorker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The count is taken before each code because earlier cases and the login may already have
        // made the same call.
        const size_t before = client.engine->Count(c.call);
        ASSERT_TRUE(SendCode(c.code));
        ASSERT_TRUE(WaitFor([&] { return client.engine->Count(c.call) > before; }));
        std::this_thread::sleep_for(20ms);
        // After a pause, exactly one more call shows that each code is handled once.
        EXPECT_EQ(client.engine->Count(c.call), before + 1);
        EXPECT_GE(LogCount(std::string("Receive Message ") + std::string(ExeMessageName(c.code))), 1u);
    }
    // Re-login is the last case: the second "ShowPanel Login" follows the one from start.
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("ShowPanel Login") == 2; })) << "the re-login is done";
    const size_t calls = client.engine->Calls().size();
    // A code no case uses, which is logged as default and leads to no engine call.
    ASSERT_TRUE(SendCode(99));
    ASSERT_TRUE(WaitFor([&] { return LogCount("Receive Message default") == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client.engine->Calls().size(), calls);

    ASSERT_TRUE(SendCode(WM_RAVEL_EXIT));
    // WM_RAVEL_EXIT ends Run by itself, so the test joins directly; the destructor's Exit then
    // does nothing.
    client.runner.join();
    EXPECT_EQ(client.engine->Count("Shutdown"), 1u);
}

// ---- commands --------------------------------------------------------------------------------------------

TEST_F(MainDlgTest, EveryCommandReachesItsTarget) {
    // Where the help page is staged, so the help command's OpenFile path can be predicted.
    options_.programFolder = test::StageDir();  // where the help page is staged
    Client& client = StartLoggedIn();
    const std::string web = "http://" + GetServiceHost(ServiceHost::WebCom);
    struct Case {
        uint32_t id;
        std::string line;  // the view's line (or the engine's call, after "engine ")
    };
    const std::vector<Case> cases = {
        {kCmdOptions, "RunDialog Options"},
        {kCmdTrayOptions, "RunDialog Options"},
        {kCmdLog, "RunDialog Log"},
        {kCmdTrayLog, "RunDialog Log"},
        {kCmdAbout, "RunDialog About"},
        {kCmdHelpAbout, "RunDialog About"},
        {kCmdChangePassword, "RunDialog ChangePassword"},
        {kCmdRegisterLink, "OpenUrl " + Text("URL", "regguide")},
        {kCmdRegisterGuide, "OpenUrl " + Text("URL", "regguide")},
        {kCmdHelpFriend, "OpenUrl " + Text("URL", "helpfriend")},
        {kCmdSuggest, "OpenUrl " + Text("URL", "suggest")},
        {kCmdSite, "OpenUrl " + Text("URL", "siteurl")},
        {kCmdSite2, "OpenUrl " + Text("URL", "siteurl")},
        {kCmdQuestions, "OpenUrl " + Text("URL", "quorixurl")},
        {kCmdNubo8, "OpenUrl " + Text("URL", "nubo8url")},
        {kCmdDomainManagement, "OpenUrl " + web + "/user/user.php?item=dnsman"},
        {kCmdDomainManagement2, "OpenUrl " + web + "/user/user.php?item=dnsman"},
        {kCmdPurchaseLink, "OpenUrl " + web + "/purchase/purchase.php?item=prof"},
        {kCmdTrayPurchase, "OpenUrl " + web + "/purchase/purchase.php?item=prof"},
        {kCmdHelpFile, "OpenFile " + test::StageDir() + "/pelorin.html"},
        {kCmdTrayShow, "Show"},
        {kCmdAllDomains, "SetDomainTree 2"},
        {kCmdSave, "engine SaveDomainChange 1 1"},
        {kCmdRefresh, "engine RefreshDomainList"},
        {kCmdLogin, "engine Login carol Pw-Typed-76"},  // the panel's login: what was typed there
        {kCmdRelogin, "engine StopWorker"},
        {kCmdTrayRelogin, "engine StopWorker"},
    };
    // Typed before the loop, so kCmdLogin sends these credentials.
    client.view.EditLoginFields({"carol", "Pw-Typed-76", false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const bool engineCall = c.line.rfind("engine ", 0) == 0;
        // Cases marked "engine " are counted in the engine's calls once the mark is stripped; the
        // others are counted in the view's lines.
        const std::string line = engineCall ? c.line.substr(7) : c.line;
        const auto count = [&] { return engineCall ? client.engine->Count(line) : client.view.Count(line); };
        const size_t before = count();
        client.queue->Post(kMsgCommand, c.id);
        // Exactly one more line or call per command.
        EXPECT_TRUE(WaitFor([&] { return count() == before + 1; })) << line;
        // Waits until every dialog opened so far has finished, because a dialog command that comes
        // while another dialog is open is not run.
        if (line.rfind("RunDialog", 0) == 0) {  // answered (at once) before the next one opens
            EXPECT_TRUE(WaitFor([&] {
                return LogCount("CTarselFreeDlg::RunDialog done") == client.view.Count("RunDialog");
            }));
        }
    }
    // Logged out now: changing the password shows nothing.
    const size_t dialogs = client.view.Count("RunDialog");
    client.queue->Post(kMsgCommand, kCmdChangePassword);
    // The show command goes behind the password command; once the second Show appears (the cases
    // made the first), the password command has had its turn.
    client.queue->Post(kMsgCommand, kCmdTrayShow);
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("Show") >= 2; }));
    EXPECT_EQ(client.view.Count("RunDialog"), dialogs);
}

TEST_F(MainDlgTest, TheAllDomainsBoxSwitchesEveryHostsServedBoxAndLeavesTheFollowingBoxes) {
    Client& client = StartLoggedIn();
    DomainTreeModel tree = client.view.Tree();
    ASSERT_EQ(tree.groups.size(), 2u);
    // ftp is marked as not following the machine, and www is switched off, so the test can tell
    // the two boxes apart.
    tree.groups[0].hosts[1].notLocal = true;  // ftp does not follow this machine
    tree.groups[0].hosts[0].useDdns = false;
    client.view.EditTree(tree);
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked);
        const size_t fills = client.view.Count("SetDomainTree");
        client.view.EditAllDomains(checked);
        client.queue->Post(kMsgCommand, kCmdAllDomains);
        // Each toggle redraws the tree once.
        ASSERT_TRUE(WaitFor([&] { return client.view.Count("SetDomainTree") == fills + 1; }));
        const DomainTreeModel now = client.view.Tree();
        for (size_t g = 0; g < now.groups.size(); ++g) {
            for (size_t h = 0; h < now.groups[g].hosts.size(); ++h) {
                EXPECT_EQ(now.groups[g].hosts[h].useDdns, checked) << g << "/" << h;
                // The all-domains box sets useDdns on every host but leaves notLocal as it was.
                EXPECT_EQ(now.groups[g].hosts[h].notLocal, tree.groups[g].hosts[h].notLocal) << g << "/" << h;
            }
        }
    }
}

TEST_F(MainDlgTest, MenusTooltipBusyAndDiscardedEditsFollowTheAccount) {
    // Returns the newest line that starts with prefix, or an empty string.
    const auto lastLine = [](const std::vector<std::string>& lines, const std::string& prefix) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                return *it;
            }
        }
        return std::string();
    };
    const auto hasPurchase = [](const std::vector<MenuItem>& menu) {
        return std::any_of(menu.begin(), menu.end(),
                           [](const MenuItem& i) { return i.id == kCmdTrayPurchase; });
    };
    Client& client = StartLoggedIn();
    // The purchase link's visibility is drawn after the login.
    ASSERT_TRUE(WaitFor([&] { return client.HasLine("SetControlVisible 1077 1"); }));
    auto lines = client.view.Lines();

    // The main menu once, translated; the tray menu after the first refresh (no account: no purchase item)
    // and again after the login (our edition, no "vu": the purchase item).
    EXPECT_EQ(client.view.Count("SetMainMenu"), 1u);
    const std::vector<MenuItem> mainMenu = client.view.MainMenu();
    ASSERT_EQ(mainMenu.size(), 2u);
    EXPECT_EQ(mainMenu[0].text, Text("main_menu", "0_menu_-1"));
    const auto firstTray = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("SetTrayMenu ", 0) == 0; });
    ASSERT_NE(firstTray, lines.end());
    // The first tray menu, drawn before the login, lacks the purchase item; the current one has
    // it.
    EXPECT_EQ(firstTray->find(std::to_string(kCmdTrayPurchase)), std::string::npos);
    EXPECT_TRUE(hasPurchase(client.view.TrayMenu()));

    // The tooltip: the title with the account kind and the status line as drawn last.
    const std::string title = lastLine(lines, "SetTitle ").substr(9);
    const std::string status = lastLine(lines, "SetStatusLines ");
    // Takes the text between the first and the last '|': "SetStatusLines a|b|c" gives "b".
    const std::string statusText =
        status.substr(status.find('|') + 1, status.rfind('|') - status.find('|') - 1);
    EXPECT_NE(title.find('('), std::string::npos);
    EXPECT_EQ(lastLine(lines, "SetTrayToolTip "), "SetTrayToolTip " + title + "|" + statusText);
    // A status that did not change gives no new tooltip; a changed one does.
    const size_t tips = client.view.Count("SetTrayToolTip");
    client.queue->Post(kMsgRedraw);
    // The third tray menu shows that the redraw ran, and the tooltip count did not change.
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("SetTrayMenu") >= 3; }));
    EXPECT_EQ(client.view.Count("SetTrayToolTip"), tips);
    // The status is changed on the account directly, and the next redraw must show it.
    client.user->Lock()->SetStatusText(kStatusConnection, "offline now");
    client.queue->Post(kMsgRedraw);
    ASSERT_TRUE(WaitFor([&] { return client.HasLine("SetTrayToolTip " + title + "|offline now"); }));

    // Busy around the login (the engine's call inside), and around each action after it.
    lines = client.view.Lines();
    const auto busyOn = std::find(lines.begin(), lines.end(), "SetBusy 1");
    const auto busyOff = std::find(lines.begin(), lines.end(), "SetBusy 0");
    ASSERT_NE(busyOn, lines.end());
    EXPECT_LT(busyOn, busyOff);
    // "ShowPanel Account" lies between the first busy-on and busy-off lines, so the login's refill
    // runs while busy.
    EXPECT_NE(std::find(busyOn, busyOff, "ShowPanel Account"), busyOff) << "the login's refill runs busy";
    client.queue->Post(kMsgCommand, kCmdRefresh);
    // The refresh adds one busy-on and busy-off pair.
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("SetBusy 0") == 2; }));
    EXPECT_EQ(client.view.Count("SetBusy 1"), 2u);

    // Re-login: the edits are dropped before the login panel's refill; the purchase item goes.
    const size_t discards = client.view.Count("DiscardTreeEdits");
    client.queue->Post(kMsgCommand, kCmdRelogin);
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("ShowPanel Login") == 2; }));
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("SetBusy 0") == 3; }));
    EXPECT_EQ(client.view.Count("DiscardTreeEdits"), discards + 1);
    EXPECT_FALSE(hasPurchase(client.view.TrayMenu()));
    lines = client.view.Lines();
    // Searching from the end, the "ShowPanel Login" line is found first, so it comes after the
    // last discard.
    EXPECT_LT(std::find(lines.rbegin(), lines.rend(), "ShowPanel Login"),
              std::find(lines.rbegin(), lines.rend(), "DiscardTreeEdits"));
    // Re-login writes the vu value (see the re-login test); it is removed so later tests do not
    // see it.
    CUtility::DeleteRegistryValue("", reg::kVu);
}

// Without a window (RunDialog answers 0 at once) the log command still hands the shown entries over, and
// the change-password command changes with what the desktop side left in the sections.
TEST_F(MainDlgTest, TheLogAndPasswordCommandsRunTheirLogicWithoutAWindow) {
    // Both web hosts refuse at once: a loopback port where nothing listens.
    CUtility::SetRegistryValue("", "HostWebCom", "127.0.0.1:1");
    // Both web hosts point at a closed loopback port, so the password change fails without waiting
    // on a network.
    CUtility::SetRegistryValue("", "HostWebCn", "127.0.0.1:1");
    Client& client = StartLoggedIn();
    // Every dialog returns 0 at once, so only the commands' logic runs.
    client.view.AnswerDialogs(0);
    const auto countOf = [&](int32_t code) {
        const auto all = client.Codes();
        return static_cast<size_t>(std::count(all.begin(), all.end(), code));
    };

    // The newest entry is last in the file; entries are handed over in file order, so record 0
    // ends up holding "third".
    ASSERT_TRUE(os::AtomicReplaceFile(os::StateFile("tarsel.log"), "0|first|t1\n2|second|t2\n0|third|t3\n"));
    client.queue->Post(kMsgCommand, kCmdTrayLog);
    ASSERT_TRUE(WaitFor([&] { return LogCount("CTarselFreeDlg::RunDialog done") == 1; }));
    // One code for each of the three shown entries.
    ASSERT_TRUE(WaitFor([&] { return countOf(WM_RAVEL_LOG_ENTRY) == 3; }));
    LogListEntry record{};
    ASSERT_TRUE(segments_->logList.Read(0, record));
    EXPECT_EQ(record.Message(), "third");  // handed over last: the newest
    EXPECT_EQ(record.type, 0);

    const std::string password = client.user->GetPassword();
    ASSERT_TRUE(segments_->oldPassword.WriteText("old-secret-1"));
    ASSERT_TRUE(segments_->newPassword.WriteText("new-secret-2"));
    client.queue->Post(kMsgCommand, kCmdChangePassword);
    ASSERT_TRUE(WaitFor([&] { return LogCount("CTarselFreeDlg::RunDialog done") == 2; }));
    // On failure the whole log is printed.
    ASSERT_TRUE(WaitFor([&] { return client.HasCode(WM_RAVEL_PASSWORD_CHANGE_FAILED); })) << LogText();
    EXPECT_TRUE(WaitFor([&] { return client.view.Count("MessageBox") == 1; }));
    // Both password sections are emptied even though the change failed.
    EXPECT_EQ(segments_->oldPassword.ReadText(), "");
    EXPECT_EQ(segments_->newPassword.ReadText(), "");
    EXPECT_EQ(client.user->GetPassword(), password);  // unchanged after a failure
    const std::string log = LogText();
    EXPECT_NE(log.find("ChangePassword sResponse:"), std::string::npos);
    // Neither password text may appear in any log line.
    EXPECT_EQ(log.find("old-secret-1"), std::string::npos);
    EXPECT_EQ(log.find("new-secret-2"), std::string::npos);
}

TEST_F(MainDlgTest, OptionsDialogStateCodesReachTheSlot) {
    Client& client = StartLoggedIn();
    std::atomic<int> kind{-1};
    client.view.OnOptionsDialog([&kind](IOptionsDialog& dialog) {
        // Removed while the dialog is open, so the service toggle finds no remembered password.
        os::RemoveFile(os::StateFile(kProfileFileName));  // no remembered password: refused at once
        kind.store(static_cast<int>(dialog.BeginServiceToggle(true, false).kind));
    });
    client.queue->Post(kMsgCommand, kCmdOptions);
    // The refused toggle sends WM_RAVEL_NEED_LOGIN to the desktop side.
    ASSERT_TRUE(WaitFor([&] { return client.HasCode(WM_RAVEL_NEED_LOGIN); }));
    EXPECT_TRUE(WaitFor([&] { return kind.load() == static_cast<int>(ToggleStart::Finished); }));
    EXPECT_TRUE(WaitFor([&] { return LogCount("CTarselFreeDlg::RunDialog done") == 1; }));
}

TEST_F(MainDlgTest, AnOpenDialogDoesNotHoldTheQueueAndTheExitEndsIt) {
    Client& client = StartLoggedIn();
    // Dialogs now stay open until the GUI loop is quit.
    client.view.HoldDialogs(true);
    client.queue->Post(kMsgCommand, kCmdOptions);
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("RunDialog Options") == 1; }));
    client.queue->Post(kMsgCommand, kCmdLog);  // a modal dialog is open already
    client.queue->Post(kMsgCommand, kCmdRefresh);
    // The refresh runs while the Options dialog is open, so the dialog does not hold the queue.
    ASSERT_TRUE(WaitFor([&] { return client.engine->Count("RefreshDomainList") == 1; }));
    // The log command that came during the open dialog opened nothing.
    EXPECT_EQ(client.view.Count("RunDialog"), 1u);
    client.Exit();  // ends the dialog through QuitGuiLoop
    EXPECT_EQ(client.view.Count("QuitGuiLoop"), 1u);
}

TEST_F(MainDlgTest, AboutBoxGetsItsTextsFirstAndItsLinkOpensTheAboutPage) {
    Client& client = StartLoggedIn();
    client.queue->Post(kMsgCommand, kCmdAbout);
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("RunDialog About") == 1; }));
    const std::vector<std::string> lines = client.view.Lines();
    const auto at = [&](const std::string& line) {
        // Returns the line's index, or lines.size() when the line is missing.
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const std::string version = "SetControlText " + std::to_string(kCtlAboutVersion) + " " +
                                Text("AboutDlg", "about004") + " " + CUtility::GetCurVersion();
    const std::string link =
        "SetControlText " + std::to_string(kCmdAboutLink) + " " + Text("AboutDlg", "about003");
    // Both lines must exist, or the order checks below would compare a missing line's size.
    ASSERT_LT(at(version), static_cast<long>(lines.size()));
    ASSERT_LT(at(link), static_cast<long>(lines.size()));
    // The version and link texts are set before the dialog opens.
    EXPECT_LT(at(version), at("RunDialog About"));
    EXPECT_LT(at(link), at("RunDialog About"));
    client.queue->Post(kMsgCommand, kCmdAboutLink);
    ASSERT_TRUE(WaitFor([&] { return client.HasLine("OpenUrl " + Text("AboutDlg", "about003")); }));
}

// ---- actions wait their turn ---------------------------------------------------------------------------

TEST_F(MainDlgTest, ActionsThatComeDuringALoginWaitTheirTurnInOrderWhileRedrawsRunAtOnce) {
    // The first login stays held until ReleaseLogin.
    script_.holdLogin = true;
    Client& client = Start();
    ASSERT_TRUE(WaitFor([&] { return client.engine->Count("Login ") == 1; }));
    // Three actions queued behind the held login.
    client.queue->Post(kMsgSaveEdits);
    client.queue->Post(kMsgCommand, kCmdRefresh);
    client.queue->Post(kMsgCheckUserStatus);
    const size_t statusLines = client.view.Count("SetStatusLines");
    client.queue->Post(kMsgRedraw);
    // A redraw is not an action and runs while the login is held.
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("SetStatusLines") > statusLines; }))
        << "redraw held up";
    std::this_thread::sleep_for(20ms);
    // Neither queued action ran during the login.
    EXPECT_EQ(client.engine->Count("SaveDomainChange"), 0u);
    EXPECT_EQ(client.engine->Count("RefreshDomainList"), 0u);
    client.engine->ReleaseLogin();
    // The status check was posted last, so once it has run every queued action is done.
    ASSERT_TRUE(WaitFor([&] { return client.engine->Count("CheckYunParseUserStatus") == 1; }));
    std::vector<std::string> order;
    for (const std::string& call : client.engine->Calls()) {
        for (const char* name :
             {"Login", "StartWorker", "SaveDomainChange", "RefreshDomainList", "CheckYun"}) {
            // The name is a prefix of the call; "CheckYun" stands for CheckYunParseUserStatus.
            if (call.rfind(name, 0) == 0) {
                order.emplace_back(name);
            }
        }
    }
    // The refresh button saves the edits as well.
    EXPECT_EQ(order, (std::vector<std::string>{"Login", "StartWorker", "SaveDomainChange",
                                               "RefreshDomainList", "SaveDomainChange", "CheckYun"}));
}

// ---- saves -----------------------------------------------------------------------------------------------

TEST_F(MainDlgTest, SaveFromTheTreeTakesEditsMarksChangesAndSettlesThroughTheEngine) {
    Client& client = StartLoggedIn();
    DomainTreeModel tree = client.view.Tree();
    ASSERT_EQ(tree.groups.size(), 2u);
    ASSERT_EQ(tree.groups[0].hosts.size(), 2u);
    EXPECT_EQ(tree.groups[0].hosts[0].host, "www");
    EXPECT_EQ(tree.groups[0].hosts[0].zone, "example.com");
    // A zone's line shows its name and date range in the format checked here.
    EXPECT_EQ(tree.groups[0].text, "example.com    [ 2020-01-01  --  9999-12-31 ]");

    // First save: nothing edited, but the first record touched is marked once (forceChanged).
    client.queue->Post(kMsgCommand, kCmdSave);
    ASSERT_TRUE(WaitFor([&] { return client.engine->Count("SettleSubmission") == 1; }));
    auto saves = client.engine->Saves();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_TRUE(saves[0].submit);
    // With nothing edited, only the first record is marked, and only once.
    EXPECT_EQ(saves[0].groups[0]->records[0].dirty, 1);
    EXPECT_EQ(saves[0].groups[0]->records[1].dirty, 0);
    // The marks are cleared by the test, since the controller leaves them in place.
    client.user->ClearDirtyFlags();

    // Second: a new address, a bad one, switches, and a host the account does not have.
    tree.groups[0].hosts[0].address = "5.5.5.5";
    tree.groups[0].hosts[0].useDdns = false;
    tree.groups[0].hosts[1].address = "1.2.3";
    tree.groups[0].hosts[1].notLocal = true;
    // A host that example.net does not have, which the save must log and skip.
    tree.groups[1].hosts.push_back({"nope", "example.net", "7.7.7.7", true, false});
    client.view.EditTree(tree);
    client.queue->Post(kMsgCommand, kCmdSave);
    ASSERT_TRUE(WaitFor([&] { return client.engine->Count("SettleSubmission") == 2; }));
    saves = client.engine->Saves();
    const DomainGroup& zone = *saves[1].groups[0];
    EXPECT_EQ(zone.records[0].Address(), "5.5.5.5");
    EXPECT_EQ(zone.records[0].dirty, 1);
    EXPECT_EQ(zone.records[0].bServed, 0);
    // The malformed "1.2.3" leaves the stored address and mark as they were, while notLocal still
    // changes bLocalIP.
    EXPECT_EQ(zone.records[1].Address(), "1.2.3.4") << "a malformed address is never stored";
    EXPECT_EQ(zone.records[1].dirty, 0);
    EXPECT_EQ(zone.records[1].bLocalIP, 0);
    EXPECT_EQ(LogCount("address [1.2.3] is not a dotted IPv4 address"), 1u);
    EXPECT_EQ(LogCount("no record [nope.example.net]"), 1u);
    // Both saves were accepted and settled with that outcome.
    EXPECT_EQ(
        client.engine->Count("SettleSubmission " + std::to_string(static_cast<int>(SaveOutcome::Accepted))),
        2u);
    EXPECT_EQ(client.user->FindDomain("example.com", "www")->dirty, 1)
        << "the controller clears no marks itself";

    // A refused save leaves its reason for the desktop side.
    client.engine->ChangeScript([](auto& s) {
        // The next save is refused with the script's "save refused" message.
        s.saveOk = false;
        s.saveOutcome = SaveOutcome::Refused;
    });
    client.queue->Post(kMsgCommand, kCmdSave);
    // The status check runs after the save, so once it has run the text is in the section.
    client.queue->Post(kMsgCheckUserStatus);  // runs after the save: the text is written by then
    ASSERT_TRUE(WaitFor([&] { return client.engine->Count("CheckYunParseUserStatus") == 1; }));
    EXPECT_EQ(segments_->messageBox.ReadText(), "save refused");
    // The two accepted saves account for both discards; the refused save adds none.
    EXPECT_EQ(client.view.Count("DiscardTreeEdits"), 2u) << "the refused save keeps the user's edits";
}

TEST_F(MainDlgTest, SaveFromTheEditSectionTakesOnlyFollowingAddressesAndRebuildsTheTree) {
    // The same edits run for a paid and a free account.
    for (const bool free : {false, true}) {
        SCOPED_TRACE(free ? "free" : "paid");
        script_.reply = free ? kFree : kPaid;
        Client& client = StartLoggedIn();
        // The first save's forced mark goes to www; clear it to see the edits alone.
        const std::vector<EditedDomain> edits = {
            {"example.com",
             {{"www.example.com", "6.6.6.6", true, true},
              {"ftp.example.com", "6.6.6.7", false, false},
              {"gone.example.com", "6.6.6.8", true, true}}},
            {"example.net", {{"@.example.net", "not-an-address", true, true}}},
        };
        // The edits are written into the section the way the desktop side leaves them.
        WriteEditedDomains({segments_->saveDomainList.Records(), segments_->saveDomainList.Capacity()},
                           edits);
        // Taken before the save, so the later check shows that no code was sent.
        const size_t codes = client.Codes().size();
        const size_t trees = client.view.Count("SetDomainTree");
        client.queue->Post(kMsgSaveEdits);
        ASSERT_TRUE(WaitFor([&] { return client.view.Count("SetDomainTree") > trees; }));
        const auto saves = client.engine->Saves();
        ASSERT_EQ(saves.size(), 1u);
        const DomainGroup& com = *saves[0].groups[0];
        EXPECT_EQ(com.records[0].Address(), "6.6.6.6");
        EXPECT_EQ(com.records[0].dirty, 1);
        // ftp does not follow the machine: its address stays, but it is marked and both its flags
        // are cleared.
        EXPECT_EQ(com.records[1].Address(), "1.2.3.4") << "a record that does not follow the machine";
        EXPECT_EQ(com.records[1].dirty, 1);
        EXPECT_EQ(com.records[1].bLocalIP, 0);
        EXPECT_EQ(com.records[1].bServed, 0);
        const DomainGroup& net = *saves[0].groups[1];
        // "not-an-address" is never stored, and the record stays unmarked.
        EXPECT_EQ(net.records[0].Address(), "5.6.7.8");
        EXPECT_EQ(net.records[0].dirty, 0);
        EXPECT_EQ(LogCount(free ? "This is free customer" : "This is VIP customer"), 1u);
        EXPECT_EQ(client.engine->Count("SettleSubmission"), 1u);
        // Rebuilding the tree after this save sends no code.
        EXPECT_EQ(client.Codes().size(), codes) << "the tree is rebuilt without touching the state slot";
        EXPECT_EQ(client.view.Tree().groups[0].hosts[0].address, "6.6.6.6");
        client.Exit();
        client_.reset();
        // The log is cleared so the next round's customer line is counted alone.
        std::lock_guard held(g_logLock);
        g_log.clear();
    }
}

// ---- refresh, repair, user status -------------------------------------------------------------------------

TEST_F(MainDlgTest, TheRefreshButtonReloadsTheListByNatKindAndStopsWhenThatFails) {
    struct Case {
        int natMode;
        bool listOk;
        size_t reloads;
        size_t saves;
    };
    // NAT modes -1 and 2 reload the list, 0 and 1 do not; a failed reload stops before the save.
    for (const Case& c : {Case{-1, true, 1, 1}, Case{2, true, 1, 1}, Case{0, true, 0, 1}, Case{1, true, 0, 1},
                          Case{-1, false, 1, 0}}) {
        SCOPED_TRACE(c.natMode);
        script_.natMode = c.natMode;
        script_.refreshListOk = c.listOk;
        script_.adapterInstalled = true;
        Client& client = StartLoggedIn();
        // Counted after the login, whose own refresh lines are already in the log.
        const size_t refreshes = LogCount("CTarselFreeDlg::Refresh()");
        client.queue->Post(kMsgCommand, kCmdRefresh);
        // Posted behind the refresh, so it marks the refresh's end.
        client.queue->Post(kMsgCheckUserStatus);  // an action too: it runs once the refresh is done
        ASSERT_TRUE(WaitFor([&] { return client.engine->Count("CheckYunParseUserStatus") == 1; }));
        EXPECT_EQ(client.engine->Count("RefreshDomainList"), c.reloads);
        EXPECT_EQ(client.engine->Count("SaveDomainChange"), c.saves);
        if (c.listOk) {
            EXPECT_EQ(LogCount("CTarselFreeDlg::Refresh()"), refreshes + 1);
        } else {
            // A failed reload leaves its message for the desktop side and in the log.
            EXPECT_EQ(segments_->messageBox.ReadText(), "list refused");
            EXPECT_EQ(LogCount("OnButtonRefresh pResult:list refused"), 1u);
        }
        client.Exit();
        client_.reset();
        // The section outlives the client, so it is emptied before the next case.
        segments_->messageBox.WriteText("");
    }
}

TEST_F(MainDlgTest, RepairRepublishesTheOutsideAddressAndReportsWhetherTheNameServersAgree) {
    struct Case {
        const char* name;
        bool outIpOk;
        std::deque<int> checks;
        int32_t code;
        size_t checksMade;
    };
    // First case: the second check confirms. Second case: five unconfirmed checks end the repair,
    // and the queued sixth answer is never read. Third case: no outside address, so no check is
    // made.
    const std::vector<Case> cases = {
        {"confirmed at the second check", true, {0, 1}, WM_RAVEL_REPAIR_SUCCESS, 2},
        {"not confirmed after five", true, {0, -1, 0, 0, 0, 1}, WM_RAVEL_REPAIR_FAILED, 5},
        {"detection failed", false, {}, WM_RAVEL_REPAIR_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard held(g_logLock);
            g_log.clear();
        }
        script_.outIpOk = c.outIpOk;
        script_.dnsChecks = c.checks;
        Client& client = StartLoggedIn();
        // An old address, and example.net's @ no longer following the machine, so the repair's
        // changes can be told apart.
        client.user->SetStatusText(kStatusAddress, "1.2.3.4");
        client.user->Lock()->FindDomain("example.net", "@")->bLocalIP = 0;
        client.queue->Post(kMsgRepair);
        ASSERT_TRUE(WaitFor([&] { return client.HasCode(c.code); }));
        EXPECT_EQ(client.engine->Count("CheckDomainsInDns"), c.checksMade);
        if (c.outIpOk) {
            // The status takes the fake's outside address.
            EXPECT_EQ(client.user->GetStatusText(kStatusAddress), "9.9.9.9");
            const auto saves = client.engine->Saves();
            ASSERT_GE(saves.size(), 1u);
            EXPECT_TRUE(saves[0].submit);
            // The www record takes the new address and ftp is marked; @, which does not follow,
            // keeps its address.
            EXPECT_EQ(saves[0].groups[0]->records[0].Address(), "9.9.9.9");
            EXPECT_EQ(saves[0].groups[0]->records[1].dirty, 1);
            EXPECT_EQ(saves[0].groups[1]->records[0].Address(), "5.6.7.8") << "a record that does not follow";
            // The refresh button's action runs after the repair.
            EXPECT_EQ(client.engine->Count("RefreshDomainList"), 1u) << "the refresh button's action follows";
            EXPECT_EQ(LogCount("ConfirmIPInServer(false) != 1"), c.checksMade - (c.code == 20 ? 1 : 0));
        } else {
            // Without an outside address nothing is sent and the account is unchanged.
            EXPECT_EQ(client.engine->Count("SaveDomainChange"), 0u) << "nothing submitted";
            EXPECT_EQ(client.user->GetStatusText(kStatusAddress), "1.2.3.4");
            EXPECT_EQ(client.user->FindDomain("example.com", "www")->Address(), "1.2.3.4");
        }
        client.Exit();
        client_.reset();
    }
}

TEST_F(MainDlgTest, TheUserStatusCheckAnswersYesNoOrFailed) {
    // Status 0 gives yes, 2 gives no and 1 gives failed.
    for (const auto& [status, code] : std::vector<std::pair<int, int32_t>>{
             {0, WM_RAVEL_USERSTATUS_YES}, {2, WM_RAVEL_USERSTATUS_NO}, {1, WM_RAVEL_USERSTATUS_FAILED}}) {
        SCOPED_TRACE(status);
        script_.userStatus = status;
        Client& client = StartLoggedIn();
        client.queue->Post(kMsgCheckUserStatus);
        ASSERT_TRUE(WaitFor([&] { return client.HasCode(code); }));
        client.Exit();
        client_.reset();
    }
}

// ---- re-login and exit
// -------------------------------------------------------------------------------------

TEST_F(MainDlgTest, ReloginStopsTheAccountsThreadsAndShowsTheLoginPanel) {
    Client& client = StartLoggedIn();
    // With no vu value the purchase link is shown after login.
    ASSERT_TRUE(WaitFor([&] { return client.HasLine("SetControlVisible 1077 1"); }))
        << "no vu: purchase link";
    client.queue->Post(kMsgCommand, kCmdRelogin);
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("ShowPanel Login") == 2; }));
    // Re-login stops the worker and the confirmation once, and empties the account's login and
    // name.
    EXPECT_EQ(client.engine->Count("StopWorker"), 1u);
    EXPECT_EQ(client.engine->Count("StopConfirmation"), 1u);
    EXPECT_FALSE(client.user->IsLoggedIn());
    EXPECT_EQ(client.user->GetUserName(), "");
    // Re-login leaves "1" as the vu value.
    EXPECT_EQ(CUtility::GetRegistryValue("", reg::kVu).value_or(""), "1");
    const auto lines = client.view.Lines();
    // Searching from the end, the hide line is found before the show line, so the link was hidden
    // last.
    EXPECT_LT(std::find(lines.rbegin(), lines.rend(), "SetControlVisible 1077 0"),
              std::find(lines.rbegin(), lines.rend(), "SetControlVisible 1077 1"))
        << "the purchase link is hidden again";
    CUtility::DeleteRegistryValue("", reg::kVu);
}

TEST_F(MainDlgTest, ExitStopsEverythingOnceAndNothingHappensAfterIt) {
    // VPN usable, NAT mode 2 and a running proxy, so the exit also logs out of the VPN and ends
    // the proxy.
    script_.vpnUsable = true;
    script_.natMode = 2;
    script_.proxyRunning = true;
    Client& client = StartLoggedIn();
    ASSERT_TRUE(SendCode(WM_RAVEL_EXIT));  // the desktop side asks, then the menu asks too
    // A second exit request behind the first: shutdown must still happen once.
    client.queue->Post(kMsgCommand, kCmdMenuExit2);
    client.runner.join();
    EXPECT_TRUE(client.ran.load());
    EXPECT_EQ(client.engine->Count("Shutdown"), 1u);
    EXPECT_EQ(client.engine->Count("LogOutVPN 3000"), 1u);
    EXPECT_EQ(client.view.Count("QuitGuiLoop"), 1u);
    // The destroy save stores the options and sends nothing; nothing settles after the exit.
    const auto saves = client.engine->Saves();
    ASSERT_FALSE(saves.empty());
    // The last save stores the options without submitting, and nothing is settled.
    EXPECT_FALSE(saves.back().submit);
    EXPECT_EQ(client.engine->Count("SettleSubmission"), 0u);
    const auto calls = client.engine->Calls();
    const auto shutdown = std::find(calls.begin(), calls.end(), "Shutdown");
    ASSERT_NE(shutdown, calls.end());
    // LogOutVPN comes two calls after Shutdown.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "LogOutVPN 3000") - shutdown, 2)
        << "after the threads stopped and the last save";
    // The shared-message thread is gone: a code stays unread, and nothing reaches the view or the engine.
    const size_t viewLines = client.view.Size();
    const size_t engineCalls = client.engine->Calls().size();
    client.queue->Post(kMsgRedraw);
    client.queue->Post(kMsgCommand, kCmdSave);
    segments_->exeMessage.WriteInt(WM_RAVEL_BTN_REFRESH);
    std::this_thread::sleep_for(250ms);
    // No thread reads the slot any more, so the code stays there.
    EXPECT_EQ(segments_->exeMessage.ReadInt(), WM_RAVEL_BTN_REFRESH);
    EXPECT_EQ(client.view.Size(), viewLines);
    EXPECT_EQ(client.engine->Calls().size(), engineCalls);
    EXPECT_EQ(client.engine->Count("EndProxy"), 1u);
    EXPECT_EQ(LogCount("EXIT NAT_YUN_CLIENT"), 1u);
    EXPECT_EQ(LogCount("CTarselFreeDlg::OnExit"), 1u);
    client_.reset();
}

TEST_F(MainDlgTest, ExitDuringALoginEndsItWithoutStartingAnything) {
    // The login stays held, so the exit comes while it waits.
    script_.holdLogin = true;
    Client& client = Start();
    ASSERT_TRUE(WaitFor([&] { return client.engine->Count("Login ") == 1; }));
    // Queued behind the held login.
    client.queue->Post(kMsgCommand, kCmdSave);  // waits its turn, then never comes
    const auto start = std::chrono::steady_clock::now();
    client.Exit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The exit's stop ends the held login as Stopped, so neither the group check nor the worker
    // runs.
    EXPECT_EQ(client.engine->Count("StartWorker"), 0u);
    EXPECT_EQ(client.engine->Count("CheckGroupType"), 0u);
    EXPECT_EQ(client.engine->Count("Shutdown"), 1u);
    // The prefix matches submitting saves only; a save with submit 0 is still allowed.
    EXPECT_EQ(client.engine->Count("SaveDomainChange 1"), 0u);
}

// ---- timers, tray and session
// -------------------------------------------------------------------------------

// A left click or double click on the tray, and the tray menu's show item, show the window; a view that
// showed it itself already (kShownByView) is not asked again, and the right button shows nothing.
TEST_F(MainDlgTest, TrayClicksAndTheShowItemShowTheWindowUnlessTheViewDidAlready) {
    Client& client = StartLoggedIn();
    struct Case {
        uint32_t message;
        uint32_t id;
        int64_t param;
        bool shows;
    };
    const Case cases[] = {
        {kMsgTrayCallback, 0, 0x0201, true},
        {kMsgTrayCallback, 0, 0x0203, true},
        {kMsgTrayCallback, 0, 0x0204, false},  // right button: the view's own menu
        {kMsgTrayCallback, 0, 0x0201 | kShownByView, false},
        {kMsgTrayCallback, 0, 0x0203 | kShownByView, false},
        {kMsgCommand, kCmdTrayShow, 0, true},
        {kMsgCommand, kCmdTrayShow, kShownByView, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.param));
        // Count uses Matches, so "ShowPanel ..." lines are not counted as "Show".
        const size_t before = client.view.Count("Show");
        client.queue->Post(c.message, c.id, c.param);
        // A marker command behind it: once its call is seen, the case's message was handled.
        const size_t markers = client.view.Count("SetDomainTree");
        client.queue->Post(kMsgCommand, kCmdAllDomains);
        ASSERT_TRUE(WaitFor([&] { return client.view.Count("SetDomainTree") > markers; }));
        EXPECT_EQ(client.view.Count("Show"), before + (c.shows ? 1 : 0));
    }
}

TEST_F(MainDlgTest, ViewTimersHideShadeAndRetryTheTrayButASilentClientRunsNone) {
    options_.shadeStep = 1ms;
    {
        Client& client = StartLoggedIn();
        // Waits for twelve steps of the shade timer.
        ASSERT_TRUE(WaitFor([&] { return client.view.Shades().size() >= 12; }));
        const std::vector<int> shades = client.view.Shades();
        // The shade rises from 65 to 155 in steps of 15, then falls back by the same steps.
        EXPECT_EQ(std::vector<int>(shades.begin(), shades.begin() + 12),
                  (std::vector<int>{65, 80, 95, 110, 125, 140, 155, 140, 125, 110, 95, 80}));
        // Hidden once at start and once more by a timer.
        EXPECT_GE(client.view.Count("Hide"), 2u) << "hidden at start and by timer 1";
        EXPECT_TRUE(client.HasLine("MoveOffScreen"));

        // The panel came back: the tray icon is added until it takes, then no more.
        client.view.ScriptTray({false, false, true});
        const size_t trays = client.view.Count("AddTrayIcon");
        client.queue->Post(kMsgTaskbarCreated);
        ASSERT_TRUE(WaitFor([&] { return client.view.Count("AddTrayIcon") == trays + 3; }));
        std::this_thread::sleep_for(30ms);
        // After the one that took, no more adds come.
        EXPECT_EQ(client.view.Count("AddTrayIcon"), trays + 3);
        EXPECT_EQ(LogCount("Add tray success"), 1u);
        // A console logon does the same; another session's does not.
        client.queue->Post(kMsgSessionChange, kSessionLogon, 3);
        client.queue->Post(kMsgSessionChange, kSessionLogon, 4 | kSessionConsole);
        ASSERT_TRUE(WaitFor([&] { return client.view.Count("AddTrayIcon") == trays + 4; }));
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(client.view.Count("AddTrayIcon"), trays + 4);
        client.Exit();
        client_.reset();
    }
    // A silent client runs none of the view timers.
    options_.silent = true;
    Client& client = StartLoggedIn();
    client.queue->Post(kMsgTaskbarCreated);
    client.queue->Post(kMsgCommand, kCmdTrayShow);
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("Show") == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(client.view.Shades().size(), 0u);
    // Only the start's tray add, one hide, and the worker started with argument 1.
    EXPECT_EQ(client.view.Count("AddTrayIcon"), 1u) << "only the one at start";
    EXPECT_EQ(client.view.Count("Hide"), 1u) << "no timer hides it again";
    EXPECT_EQ(client.engine->Count("StartWorker 1"), 1u);
}

TEST_F(MainDlgTest, ThePurchaseLinksShadeStepsOnlyWhileTheWindowIsShown) {
    options_.shadeStep = 1ms;
    Client& client = StartLoggedIn();
    // Before any visibility message the window counts as shown, so the shade already steps.
    ASSERT_TRUE(WaitFor([&] { return client.view.Shades().size() >= 2; })) << "taken as shown at first";
    // Posts the window's visibility and waits until the controller has handled it (a marker behind it).
    auto tell = [&client](bool shown) {
        client.queue->Post(kMsgShowWindow, 0, shown ? 1 : 0);
        const size_t markers = client.view.Count("SetDomainTree");
        client.queue->Post(kMsgCommand, kCmdAllDomains);
        return WaitFor([&] { return client.view.Count("SetDomainTree") > markers; });
    };
    ASSERT_TRUE(tell(false));
    // Hiding the window stops the shade timer.
    EXPECT_FALSE(client.queue->HasTimer(kTimerShade)) << "a hidden window's link animates nobody";
    const size_t hidden = client.view.Shades().size();
    ASSERT_TRUE(tell(true));
    EXPECT_TRUE(client.queue->HasTimer(kTimerShade));
    // Showing it starts the timer again, and the shade keeps stepping.
    EXPECT_TRUE(WaitFor([&] { return client.view.Shades().size() >= hidden + 2; })) << "goes on when shown";

    // Hidden with the link gone (the re-login): the next show starts nothing.
    ASSERT_TRUE(tell(false));
    client.queue->Post(kMsgCommand, kCmdRelogin);
    ASSERT_TRUE(WaitFor([&] { return client.view.Count("DiscardTreeEdits") == 1; }));
    ASSERT_TRUE(tell(true));
    // Shown again with no link, so no timer starts.
    EXPECT_FALSE(client.queue->HasTimer(kTimerShade));
}

// The window module posts with its own copies of the controller's numbers.
static_assert(window::HostLink::kShowWindowMessage == kMsgShowWindow);
static_assert(window::HostLink::kSessionChangeMessage == kMsgSessionChange);
static_assert(window::HostLink::kSessionLogon == kSessionLogon);
static_assert(window::kSessionConsoleFlag == kSessionConsole);
static_assert(window::HostLink::kTaskbarCreatedMessage == kMsgTaskbarCreated);

TEST_F(MainDlgTest, SessionNotificationsOfTheViewReplaceThePanelsReturnAsTheDesktopSwitchsCue) {
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered" : "missing");
        // Decides what the view's RegisterSessionNotification answers for this client.
        sessionNotifications_ = registered;
        Client& client = StartLoggedIn();
        // Registration is tried exactly once, and its result is logged either way.
        EXPECT_EQ(client.view.Count("RegisterSessionNotification"), 1u);
        EXPECT_EQ(LogCount("CTarselFreeDlg::OnInitDialog WTSRegisterSessionNotification success"),
                  registered ? 1u : 0u);
        EXPECT_EQ(LogCount("CTarselFreeDlg::OnInitDialog WTSRegisterSessionNotification failed"),
                  registered ? 0u : 1u);
        // Taken after start, so only the switches below are counted.
        const size_t switches = LogCount("OpenDesktop suceeded");

        // The panel's return switches only while notifications are missing.
        client.queue->Post(kMsgTaskbarCreated);
        ASSERT_TRUE(WaitFor([&] { return LogCount("out CplLanDlg::OnTaskBarCreated") == 1; }));
        // The panel's return switches the desktop only when notifications are missing.
        EXPECT_EQ(LogCount("OpenDesktop suceeded"), switches + (registered ? 0 : 1));

        // A console logon switches either way; another session's logon never does.
        client.queue->Post(kMsgSessionChange, kSessionLogon, 9);
        client.queue->Post(kMsgSessionChange, kSessionLogon, 7 | kSessionConsole);
        // The console logon was posted last, so once its line appears both logons have been
        // handled.
        ASSERT_TRUE(WaitFor([&] { return LogCount("OnWTSSessionChange :5 7") == 1; }));
        EXPECT_EQ(LogCount("OnWTSSessionChange :5 9"), 1u);
        // The console logon switches either way; the other session's logon (9) never does, so
        // "registered" adds one switch and "missing" two.
        EXPECT_EQ(LogCount("OpenDesktop suceeded"), switches + (registered ? 1 : 2));
        client.Exit();
        client_.reset();
    }
}

}  // namespace
}  // namespace ravel
