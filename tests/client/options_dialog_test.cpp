// The options dialog without a window: the options it stores, whether it finds the account in the service
// list, the run-as-service toggle with a fake service program and state query (and, as root, with the real
// RavelService on the file back end), the elevation line, the autostart entry, the dial-up entries, the
// bounded child run, and two toggles at once.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/options_dialog.h"
#include "platform/linux/autostart.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/linux/service_manager.h"
#include "platform/profile.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One profile record as the file holds it (the password field empty: nothing remembered).
std::string RecordWithoutPassword(const std::string& name) {
    // The buffer is the full size of ProfileRecord and starts zero-filled, so the name is copied
    // to its start and every byte after it, the password field included, stays zero; the name must
    // be shorter than the record for a zero to end it.
    std::string record(sizeof(ProfileRecord), '\0');
    std::memcpy(record.data(), name.data(), name.size());
    return record;
}

// The fake service program and manager: records the command lines, answers the state query from a script.
struct FakeService {
    // Guards runs, ended and state, because the dialog may call these hooks from its own worker
    // thread while the test reads the results afterwards.
    std::mutex mutex;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> ended;
    int state = kServiceNotInstalled;  // what the query answers after a run
    // In order: started, exit code 0, not timed out, no error; each case overwrites it before the
    // run.
    ServiceRunResult result{true, 0, false, 0};

    // Replaces the dialog's three process hooks with lambdas that capture this, so the FakeService
    // must outlive every dialog built from these params; the runner ignores the time limit and the
    // stop token and answers at once.
    void Wire(OptionsDialogParams& p) {
        p.runner = [this](const std::vector<std::string>& argv, std::chrono::milliseconds, std::stop_token) {
            const std::lock_guard lock(mutex);
            runs.push_back(argv);
            return result;
        };
        p.queryState = [this] {
            const std::lock_guard lock(mutex);
            return state;
        };
        // Records which program was asked to end and reports 0 each time, so tests can check that
        // only the service program of the program folder is named.
        p.endProgram = [this](const std::string& program) {
            const std::lock_guard lock(mutex);
            ended.push_back(program);
            return 0;
        };
    }
};

// Each test runs in the isolated root that IsolatedTest provides; this fixture adds a program
// folder, the fake service and a record of every state code the dialog reports.
class OptionsDialogTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Starts each test with no account user name, so a name set by an earlier test cannot make
        // it look logged in.
        CUtility::SetAccountUserName("");
        prog_ = root_ + "/prog";
        fs::create_directories(prog_);
    }
    void TearDown() override {
        // Cleared again on the way out, before the base class tears down the isolated root.
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }

    // Saves accounts with passwords in the profile; the last one saved first becomes the current one.
    void SaveProfile(const std::vector<std::pair<std::string, std::string>>& accounts,
                     const std::string& extra = {}) {
        // An ASSERT here returns only from SaveProfile, not from the calling test, so a failed add
        // shows its name and the test goes on.
        std::string bytes;
        for (const auto& [name, password] : accounts) {
            ASSERT_EQ(PutProfileRecord(bytes, name, password), ProfileChange::kAdded) << name;
        }
        // With no accounts the file still begins with a four-byte zero prefix, so a record passed
        // in extra, such as a password-less one, follows it as the profile expects.
        if (bytes.empty()) {
            bytes = std::string(4, '\0');  // index 0
        }
        bytes += extra;
        ASSERT_TRUE(WriteUserProfileFile(os::StateFile(kProfileFileName), bytes));
    }
    // Each call builds fresh params with asRoot set, so the service program runs without elevation
    // unless a test clears it; reportState collects codes under its own mutex because the dialog
    // may report from another thread.
    OptionsDialogParams Params(const std::string& loggedIn = {}) {
        OptionsDialogParams p;
        p.loggedInAccount = loggedIn;
        p.programFolder = prog_;
        p.dialupFolder = root_ + "/peers";
        p.asRoot = true;
        p.reportState = [this](int32_t code) {
            const std::lock_guard lock(codesMutex_);
            codes_.push_back(code);
        };
        fake_.Wire(p);
        return p;
    }
    // The service user list lives under the root key (the empty name), both when read and when
    // written.
    static std::string List() { return CUtility::GetRootRegistryValue(reg::kServiceUserList); }
    static void SetList(const std::string& list) {
        CUtility::SetRegistryValue("", reg::kServiceUserList, list);
    }
    std::vector<int32_t> Codes() {
        const std::lock_guard lock(codesMutex_);
        return codes_;
    }

    std::string prog_;
    FakeService fake_;
    std::mutex codesMutex_;
    std::vector<int32_t> codes_;
};

// Besides every field, checks the defaults shown before anything is stored: maxLog 100 and the
// version check on when no value exists.
TEST_F(OptionsDialogTest, StoresEveryFieldAndRefusesMaxLogOutOfRange) {
    SaveProfile({{"alice", "pw"}});
    CUtility::SetAccountUserName("alice");
    fs::create_directories(root_ + "/peers");
    for (const char* name : {"isp", "backup"}) {
        std::ofstream(root_ + "/peers/" + name) << "noauth\n";
    }
    COptionsDialog dialog(Params("alice"));
    const OptionsDisplay shown = dialog.Open();
    EXPECT_EQ(shown.fields.maxLog, 100);
    EXPECT_TRUE(shown.fields.autoVersionCheck) << "missing means on";
    // Entries are zero-based indexes into the sorted list, here backup then isp, so index 1 picks
    // isp.
    EXPECT_EQ(dialog.ChooseConnection(1), "isp");

    OptionsFields f;
    f.autoRun = true;
    f.isLog = true;
    f.autoLogin = true;
    f.isAutoDial = true;
    f.autoVersionCheck = false;
    f.autoMinimize = true;
    f.maxLog = 250;
    const OptionsStoreResult stored = dialog.Store(f);
    EXPECT_TRUE(stored.stored) << stored.message;
    const ClientOptions o = CUtility::ReadClientOptions();
    EXPECT_EQ(o.autoRun, 1);
    EXPECT_EQ(o.runAsService, 0);
    EXPECT_EQ(o.isLog, 1);
    EXPECT_EQ(o.isAutoDial, 1);
    EXPECT_EQ(o.autoLogin, 1);
    // Auto-minimize goes to the root key even with alice logged in, while maxLog and the version
    // check go under alice's key.
    EXPECT_EQ(CUtility::GetRegistryValue("", reg::kAutoMinimize), "1") << "written to the root key";
    EXPECT_EQ(o.defaultAutoDial, 1);
    EXPECT_EQ(o.maxLog, 250);
    EXPECT_FALSE(CUtility::IsAutoVersionCheck());
    EXPECT_EQ(CUtility::GetRegistryValue("alice", reg::kMaxLog), "250");
    EXPECT_EQ(CUtility::GetRegistryValue("alice", reg::kAutoVersionCheck), "0");

    struct Case {
        int maxLog;
        bool stored;
    };
    // Accepted maxLog is 0 to 500 inclusive; traced in order: -1 is refused and 250 stays, 0 and
    // 500 are stored, 501 is refused and 500 stays.
    for (const Case c : {Case{-1, false}, Case{0, true}, Case{500, true}, Case{501, false}}) {
        f.maxLog = c.maxLog;
        const OptionsStoreResult r = dialog.Store(f);
        EXPECT_EQ(r.stored, c.stored) << c.maxLog;
        // A refusal always comes with a message and a stored value never does.
        EXPECT_EQ(r.message.empty(), c.stored) << c.maxLog;
        if (c.stored) {
            EXPECT_EQ(CUtility::GetMaxLog(), c.maxLog);
        } else {
            EXPECT_NE(CUtility::GetMaxLog(), c.maxLog) << "a refused value is not stored";
        }
    }
}

// With no logged-in account and no profile, every field is written under the root key,
// runAsService as 0.
TEST_F(OptionsDialogTest, LoggedOutStoresUnderTheRootKey) {
    COptionsDialog dialog(Params());
    (void)dialog.Open();
    OptionsFields f;
    f.isLog = true;
    f.maxLog = 7;
    ASSERT_TRUE(dialog.Store(f).stored);
    EXPECT_EQ(CUtility::GetRegistryValue("", reg::kMaxLog), "7");
    EXPECT_EQ(CUtility::GetRegistryValue("", reg::kIsLog), "1");
    EXPECT_EQ(CUtility::GetRegistryValue("", reg::kRunAsService), "0");
}

// The list is comma-terminated names; a name matches only a whole entry, ignoring case, so malice
// and bobby do not count for alice and bob, while ALICE does.
TEST_F(OptionsDialogTest, MembershipIsAWholeEntryIgnoringCase) {
    struct Case {
        const char* list;
        const char* loggedIn;
        const char* profileCurrent;  // the last-used entry (with a password), or none
        bool listed;
    };
    const Case cases[] = {
        {"alice,", "alice", nullptr, true},
        {"bob,malice,", "alice", nullptr, false},
        {"bob,ALICE,", "alice", nullptr, true},
        {"bobby,", "bob", nullptr, false},
        {"alice,", "", nullptr, false},  // logged out, no profile: nobody, not the empty name
        {"", "", nullptr, false},
        {"carol,alice,", "", "carol", true},  // logged out: the profile's
    };
    // The profile is removed on each pass so that a case without one does not see the profile
    // saved by the case before.
    for (const Case& c : cases) {
        fs::remove(os::StateFile(kProfileFileName));
        if (c.profileCurrent != nullptr) {
            SaveProfile({{c.profileCurrent, "pw"}});
        }
        SetList(c.list);
        CUtility::SetAccountUserName(c.loggedIn);
        COptionsDialog dialog(Params(c.loggedIn));
        const OptionsDisplay shown = dialog.Open();
        EXPECT_EQ(shown.fields.runAsService, c.listed) << c.list << " / " << c.loggedIn;
        EXPECT_EQ(shown.autoRunEnabled, !c.listed) << c.list;
        // Opening also writes the membership result as the runAsService flag under the shown
        // account's key.
        EXPECT_EQ(CUtility::GetRegistryValue(c.loggedIn, reg::kRunAsService), c.listed ? "1" : "0") << c.list;
    }
    // An empty name is never a member and never added; adding a name already present in any case
    // returns the list unchanged.
    EXPECT_FALSE(CUtility::IsServiceUser("alice,", ""));
    EXPECT_EQ(CUtility::AddServiceUser("alice,", ""), "alice,") << "never the empty name";
    EXPECT_EQ(CUtility::AddServiceUser("ALICE,", "alice"), "ALICE,");
}

// Codes by case: 1 when no account with a remembered password exists (nothing runs), 2 when
// installed, 3 when the install fails, 0 when removed, 5 when the removal fails.
TEST_F(OptionsDialogTest, ToggleOutcomes) {
    struct Case {
        const char* what;
        bool on;
        const char* loggedIn;
        bool profile;  // "alice" remembered in the profile
        int state;     // the query's answer after the run
        bool timedOut;
        const char* listBefore;
        int code;
        bool succeeded;
        const char* listAfter;
        bool runs;
    };
    // A successful install puts the account in front of the list (bob, becomes alice,bob,); a
    // failed toggle leaves the list as it was before.
    const Case cases[] = {
        {"no usable account", true, "", false, 0, false, "", 1, false, "", false},
        {"logged in, password not remembered", true, "alice", false, 0, false, "", 1, false, "", false},
        {"installed (logged out: the profile's)", true, "", true, 1, false, "bob,", 2, true, "alice,bob,",
         true},
        {"installed, already listed", true, "alice", true, 4, false, "ALICE,", 2, true, "ALICE,", true},
        {"absent after the run", true, "alice", true, kServiceNotInstalled, false, "bob,", 3, false, "bob,",
         true},
        {"the query fails", true, "alice", true, -1, false, "", 3, false, "", true},
        {"timed out", true, "alice", true, kServiceNotInstalled, true, "", 3, false, "", true},
        {"removed", false, "alice", true, kServiceNotInstalled, false, "alice,", 0, true, "", true},
        {"still there", false, "alice", true, 1, false, "alice,", 5, false, "alice,", true},
        {"query fails at removal", false, "alice", true, -1, false, "alice,", 5, false, "alice,", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rebuilds the profile: alice with a password, or for a logged-in account
        // without one a record whose password field is empty behind the zero prefix.
        fs::remove(os::StateFile(kProfileFileName));
        if (c.profile) {
            SaveProfile({{"alice", "pw"}});
        } else if (*c.loggedIn != '\0') {
            SaveProfile({}, RecordWithoutPassword(c.loggedIn));
        }
        SetList(c.listBefore);
        CUtility::SetAccountUserName(c.loggedIn);
        fake_.runs.clear();
        fake_.ended.clear();
        fake_.state = c.state;
        // A timed-out run is reported as started with exit code 137 and the timeout flag set.
        fake_.result = {true, c.timedOut ? 137 : 0, c.timedOut, 0};
        codes_.clear();

        COptionsDialog dialog(Params(c.loggedIn));
        const ToggleStartResult r = dialog.RunServiceToggle(c.on, false);
        ASSERT_EQ(r.kind, ToggleStart::Finished);
        EXPECT_EQ(r.outcome.stateCode, c.code);
        EXPECT_EQ(r.outcome.succeeded, c.succeeded);
        // On success the flag follows the request; on failure it keeps the state before, off after
        // a failed install and on after a failed removal.
        EXPECT_EQ(r.outcome.runAsService, c.on ? c.succeeded : !c.succeeded);
        EXPECT_EQ(r.outcome.autoRunEnabled, !r.outcome.runAsService);
        EXPECT_FALSE(r.outcome.text.empty());
        EXPECT_TRUE(r.outcome.rootCommand.empty()) << "run as root: no elevation";
        EXPECT_EQ(List(), c.listAfter);
        // The dialog reports each nonzero code once; code 0 after a removal is not reported.
        EXPECT_EQ(Codes(), c.code != 0 ? std::vector<int32_t>{c.code} : std::vector<int32_t>{});
        EXPECT_EQ(CUtility::GetRegistryValue(c.loggedIn, reg::kRunAsService),
                  r.outcome.runAsService ? "1" : "0");
        // The service program runs only when there is a usable account; the first two cases stop
        // before any run.
        ASSERT_EQ(fake_.runs.size(), c.runs ? 1u : 0u);
        if (c.runs) {
            EXPECT_EQ(fake_.runs[0],
                      (std::vector<std::string>{prog_ + "/RavelService", c.on ? "-install" : "-remove"}));
            // Only the program folder's service program is ended, and only before an install.
            EXPECT_EQ(fake_.ended,
                      c.on ? std::vector<std::string>{prog_ + "/RavelService"} : std::vector<std::string>{});
        }
    }
}

// When the list holds accounts other than the current one, a removal first returns the question
// and the other names, in list order with their case kept.
TEST_F(OptionsDialogTest, RemovalThatDropsOtherAccountsAsksFirst) {
    SaveProfile({{"alice", "pw"}});
    SetList("bob,alice,Carol,");
    COptionsDialog dialog(Params("alice"));
    ToggleStartResult r = dialog.RunServiceToggle(false, false);
    ASSERT_EQ(r.kind, ToggleStart::NeedsConfirmation);
    EXPECT_EQ(r.otherAccounts, (std::vector<std::string>{"bob", "Carol"}));
    EXPECT_NE(r.question.find("bob, Carol"), std::string::npos) << r.question;
    EXPECT_TRUE(fake_.runs.empty()) << "nothing runs before the answer";
    EXPECT_EQ(List(), "bob,alice,Carol,");

    // State 4 means the service is still there after the removal, so the code is 5 and the list
    // keeps all three names in their order.
    fake_.state = 4;  // the removal fails: the whole list comes back, in order
    r = dialog.RunServiceToggle(false, true);
    ASSERT_EQ(r.kind, ToggleStart::Finished);
    EXPECT_EQ(r.outcome.stateCode, 5);
    EXPECT_EQ(List(), "bob,alice,Carol,");

    // With only this account listed no question is needed, and the successful removal leaves the
    // list empty.
    SetList("alice,");  // only this account: no question
    fake_.state = kServiceNotInstalled;
    EXPECT_EQ(dialog.RunServiceToggle(false, false).kind, ToggleStart::Finished);
    EXPECT_EQ(List(), "");
}

// The pkexec file only has to exist: the fake runner decides what the run returns, so an empty
// file serves.
TEST_F(OptionsDialogTest, ElevationThroughPkexec) {
    SaveProfile({{"alice", "pw"}});
    const std::string pkexec = root_ + "/pkexec";
    std::ofstream(pkexec) << "";
    struct Case {
        const char* what;
        bool pkexecThere;
        int exitCode;
        bool started;
        bool rootCommand;
    };
    // A root command to type by hand is offered when pkexec is dismissed (126), refused (127),
    // absent or cannot start; it is not offered once pkexec ran with another exit code.
    const Case cases[] = {
        {"dismissed", true, 126, true, true},
        {"refused or no agent", true, 127, true, true},
        {"no pkexec", false, 0, false, true},
        {"could not be started", true, -1, false, true},
        {"ran, service still absent", true, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.runs.clear();
        fake_.state = kServiceNotInstalled;
        // A run that never started carries ENOENT as its error and no exit code.
        fake_.result = {c.started, c.exitCode, false, c.started ? 0 : ENOENT};
        OptionsDialogParams p = Params("alice");
        // Without root the dialog wraps the service program in pkexec with its internal agent
        // disabled, or runs nothing when the pkexec path does not exist.
        p.asRoot = false;
        p.pkexecPath = c.pkexecThere ? pkexec : root_ + "/none/pkexec";
        COptionsDialog dialog(std::move(p));
        const ToggleStartResult r = dialog.RunServiceToggle(true, false);
        EXPECT_EQ(r.outcome.stateCode, 3);
        if (c.pkexecThere) {
            ASSERT_EQ(fake_.runs.size(), 1u);
            EXPECT_EQ(fake_.runs[0], (std::vector<std::string>{pkexec, "--disable-internal-agent",
                                                               prog_ + "/RavelService", "-install"}));
        } else {
            EXPECT_TRUE(fake_.runs.empty());
        }
        EXPECT_EQ(r.outcome.rootCommand.empty(), !c.rootCommand);
        if (c.rootCommand) {
            EXPECT_EQ(r.outcome.rootCommand, prog_ + "/RavelService -install");
            EXPECT_NE(r.outcome.text.find(r.outcome.rootCommand), std::string::npos) << r.outcome.text;
        }
    }
    // Elevation refused, yet the service is there (installed by someone else): the query decides.
    fake_.state = 1;
    // Exit 126 would normally mean a dismissed prompt, yet the query answers 1, so the result is
    // code 2 with no root command.
    fake_.result = {true, 126, false, 0};
    OptionsDialogParams p = Params("alice");
    p.asRoot = false;
    p.pkexecPath = pkexec;
    COptionsDialog dialog(std::move(p));
    const ToggleStartResult r = dialog.RunServiceToggle(true, false);
    EXPECT_EQ(r.outcome.stateCode, 2);
    EXPECT_TRUE(r.outcome.rootCommand.empty());
}

// Alice is saved first and so becomes the profile's current entry, which a logged-out store uses
// for the autostart arguments.
TEST_F(OptionsDialogTest, AutostartEntryStartsTheAccount) {
    SaveProfile({{"alice", "pw"}, {"bob", "pw"}});
    OptionsFields f;
    f.autoRun = true;
    {
        COptionsDialog dialog(Params());  // logged out: the profile's last-used entry (alice)
        // No autostart entry exists yet, so the box shows off before the store creates it.
        EXPECT_FALSE(dialog.Open().fields.autoRun);
        ASSERT_TRUE(dialog.Store(f).stored);
    }
    EXPECT_EQ(os::ReadAutostartExec("Tarsel"), os::ProgramDir() + "/pelorinDDNS");
    EXPECT_EQ(os::ReadAutostartArguments("Tarsel"), std::vector<std::string>{"alice"});
    {
        // The entry's account is matched ignoring case, so ALICE sees the box on and the note
        // names alice.
        COptionsDialog dialog(Params("ALICE"));
        const OptionsDisplay shown = dialog.Open();
        EXPECT_TRUE(shown.fields.autoRun);
        EXPECT_NE(shown.autoRunNote.find("alice"), std::string::npos);
    }
    {
        // Another account sees its box off, and leaving it off keeps alice's entry.
        CUtility::SetAccountUserName("bob");
        // Bob's box is off because the entry names alice; storing off here leaves another
        // account's entry untouched.
        COptionsDialog dialog(Params("bob"));
        EXPECT_FALSE(dialog.Open().fields.autoRun);
        f.autoRun = false;
        ASSERT_TRUE(dialog.Store(f).stored);
        EXPECT_EQ(os::ReadAutostartArguments("Tarsel"), std::vector<std::string>{"alice"});
    }
    {
        CUtility::SetAccountUserName("alice");
        // Only the account the entry names removes it by storing the box off, after which no exec
        // line is read.
        COptionsDialog dialog(Params("alice"));
        ASSERT_TRUE(dialog.Store(f).stored);
        EXPECT_FALSE(os::ReadAutostartExec("Tarsel"));
    }
}

// Without a peers folder the list is empty and both the shown and the chosen connection are the
// text NULL.
TEST_F(OptionsDialogTest, DialupEntries) {
    const std::string peers = root_ + "/peers";
    COptionsDialog none(Params());
    OptionsDisplay shown = none.Open();
    EXPECT_TRUE(shown.connections.empty());
    EXPECT_EQ(shown.chosenConnection, "NULL");
    EXPECT_EQ(none.ChooseConnection(0), "NULL");

    fs::create_directories(peers + "/sub");
    // Sorting ignores case, the dot file and the subfolder are left out, a link to a file is
    // listed and a dangling link is not.
    for (const char* name : {"zeta", "Alpha", "beta", ".hidden"}) {
        std::ofstream(peers + "/" + name) << "\n";
    }
    fs::create_symlink(peers + "/beta", peers + "/link");
    fs::create_symlink(peers + "/missing", peers + "/dangling");
    // The stored default is an index into the sorted list: 2 is link; after choosing 3 the store
    // writes 3, and 9, past the end, shows NULL again.
    CUtility::SetDefaultAutoDial(2);
    COptionsDialog dialog(Params());
    shown = dialog.Open();
    EXPECT_EQ(shown.connections, (std::vector<std::string>{"Alpha", "beta", "link", "zeta"}));
    EXPECT_EQ(shown.chosenConnection, "link");
    EXPECT_EQ(dialog.ChooseConnection(7), "link") << "no entry there: nothing changes";
    EXPECT_EQ(dialog.ChooseConnection(3), "zeta");
    ASSERT_TRUE(dialog.Store(shown.fields).stored);
    EXPECT_EQ(CUtility::GetDefaultAutoDial(), 3);
    CUtility::SetDefaultAutoDial(9);
    EXPECT_EQ(COptionsDialog(Params()).Open().chosenConnection, "NULL");
}

TEST_F(OptionsDialogTest, ChildRunIsBoundedAndStoppable) {
    // The child's own exit code comes back; a path that cannot be run reports not started with a
    // nonzero errno.
    ServiceRunResult r = RunServiceChild({"/bin/sh", "-c", "exit 3"}, 5s, {});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.timedOut);

    r = RunServiceChild({root_ + "/missing"}, 5s, {});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error, 0);

    const std::string pidFile = root_ + "/pid";
    // The shell writes its pid and then execs sleep, so the pid in the file is the sleeping
    // process the time limit must end.
    const std::vector<std::string> sleeper{"/bin/sh", "-c", "echo $$ > " + pidFile + "; exec sleep 30"};
    auto started = std::chrono::steady_clock::now();
    r = RunServiceChild(sleeper, 300ms, {});
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A missing file reads as 0, which fails the assertion instead of checking a process that
    // never ran.
    const pid_t pid = std::stoi(os::ReadWholeFile(pidFile).value_or("0"));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(os::PathExists("/proc/" + std::to_string(pid) + "/exe")) << "the child was ended";

    // A stop request cuts a 60-second limit short and is reported like a timeout.
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    started = std::chrono::steady_clock::now();
    r = RunServiceChild(sleeper, 60s, stop.get_token());
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The runner waits up to 500 steps of 10 ms until released or stopped, so the toggle stays busy
// for as long as the test needs.
TEST_F(OptionsDialogTest, StartedToggleIsBusyUntilItsOutcomeIsTaken) {
    SaveProfile({{"alice", "pw"}});
    std::atomic<bool> release{false};
    std::atomic<int> ready{0};
    OptionsDialogParams p = Params("alice");
    p.runner = [&release](const std::vector<std::string>&, std::chrono::milliseconds, std::stop_token stop) {
        for (int i = 0; i < 500 && !release.load() && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return ServiceRunResult{true, 0, false, 0};
    };
    p.outcomeReady = [&ready] { ready.fetch_add(1); };
    // State 4 after the run means installed, so the outcome taken later is code 2.
    fake_.state = 4;
    COptionsDialog dialog(std::move(p));
    std::atomic<int> noticed{0};
    dialog.SetOutcomeNotice([&noticed] { noticed.fetch_add(1); });
    ASSERT_EQ(dialog.BeginServiceToggle(true, false).kind, ToggleStart::Started);
    EXPECT_TRUE(dialog.Busy());
    // A second start while one runs is turned away, and so is a store of the fields.
    EXPECT_EQ(dialog.BeginServiceToggle(false, true).kind, ToggleStart::Busy);
    OptionsFields f;
    EXPECT_FALSE(dialog.Store(f).stored) << "no store while the service is being changed";
    EXPECT_FALSE(dialog.TakeOutcome());
    release.store(true);
    // Close waits for the running toggle, so after it both notices have fired exactly once and the
    // outcome waits to be taken.
    dialog.Close();
    EXPECT_FALSE(dialog.Busy());
    EXPECT_EQ(ready.load(), 1);
    EXPECT_EQ(noticed.load(), 1);
    const auto outcome = dialog.TakeOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->stateCode, 2);
    EXPECT_FALSE(dialog.TakeOutcome()) << "taken once";
    EXPECT_TRUE(dialog.Store(f).stored);
    EXPECT_EQ(CUtility::GetRegistryValue("", reg::kRunAsService), "1")
        << "the toggle's flag is what OK stores";
}

TEST_F(OptionsDialogTest, ExitTokenEndsARunningToggle) {
    SaveProfile({{"alice", "pw"}});
    std::stop_source exit;
    OptionsDialogParams p = Params("alice");
    p.exitToken = exit.get_token();
    // The runner stops early only through its stop token, so finishing well inside 3 s shows that
    // the exit token reaches the running toggle.
    p.runner = [](const std::vector<std::string>&, std::chrono::milliseconds, std::stop_token stop) {
        for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return ServiceRunResult{true, 143, true, 0};
    };
    COptionsDialog dialog(std::move(p));
    ASSERT_EQ(dialog.BeginServiceToggle(true, false).kind, ToggleStart::Started);
    const auto started = std::chrono::steady_clock::now();
    exit.request_stop();
    dialog.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // A run ended by the stop counts as a failed install, code 3.
    EXPECT_EQ(dialog.TakeOutcome()->stateCode, 3);
}

// Two dialogs add different accounts to the same list at once; each round checks that carol and
// both new names are all there, so neither write lost the other's.
TEST_F(OptionsDialogTest, TwoTogglesAtOnceLoseNoName) {
    SaveProfile({{"alice", "pw"}, {"bob", "pw"}});
    fake_.state = 4;
    for (int round = 0; round < 10; ++round) {
        SetList("carol,");
        COptionsDialog a(Params("alice"));
        COptionsDialog b(Params("bob"));
        std::jthread first([&a] { (void)a.RunServiceToggle(true, false); });
        std::jthread second([&b] { (void)b.RunServiceToggle(true, false); });
        // Both toggles are joined before the list is read, so the check sees their final writes.
        first.join();
        second.join();
        const auto names = CUtility::ParseServiceUserList(List());
        EXPECT_EQ(names.size(), 3u) << List();
        for (const char* name : {"alice", "bob", "carol"}) {
            EXPECT_TRUE(CUtility::IsServiceUser(List(), name)) << name << " in " << List();
        }
    }
    // Many writers of the list at once.
    SetList("");
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        // Four threads each add ten two-character names such as a0 to d9, each with its comma
        // three bytes, 120 bytes in all.
        writers.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {  // 40 short names: the list stays within a 255-byte read
                const std::string name = std::string(1, static_cast<char>('a' + t)) + std::to_string(i);
                EXPECT_TRUE(CUtility::UpdateServiceUserList(
                    [&name](const std::string& list) { return CUtility::AddServiceUser(list, name); }));
            }
        });
    }
    // Clearing the vector joins every writer before the count; 40 names show that no concurrent
    // update was lost.
    writers.clear();
    EXPECT_EQ(CUtility::ParseServiceUserList(List()).size(), 40u) << List();
}

// As root, with the file back end: the toggle installs and removes the real RavelService of a private copy
// of the staging folder, and ravelctl does the same.
TEST_F(OptionsDialogTest, RealServiceOnTheFileBackEnd) {
    // Skipped without root, since the real service program is installed and removed here.
    if (geteuid() != 0) {
        GTEST_SKIP() << "installing the service needs root";
    }
    const std::string stage = root_ + "/stage";
    // A private copy of the staging folder keeps the install from touching the shared one.
    test::CopyStage(stage, {"pelorinDDNS"});
    SaveProfile({{"alice", "pw"}});
    OptionsDialogParams p;
    p.loggedInAccount = "alice";
    p.programFolder = stage;
    // No fake hooks are wired here, so the dialog runs the real service program and queries the
    // real state, with up to 60 s per run.
    p.runLimit = 60s;
    COptionsDialog dialog(std::move(p));
    ToggleStartResult r = dialog.RunServiceToggle(true, false);
    EXPECT_EQ(r.outcome.stateCode, 2) << r.outcome.text;
    const int state = CUtility::QueryServiceState(kServiceName);
    // Any state from 1 to 7 counts as installed; only kServiceNotInstalled counts as absent.
    EXPECT_TRUE(state >= 1 && state <= 7) << state;
    EXPECT_EQ(List(), "alice,");
    r = dialog.RunServiceToggle(false, false);
    EXPECT_EQ(r.outcome.stateCode, 0) << r.outcome.text;
    EXPECT_TRUE(r.outcome.succeeded);
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), kServiceNotInstalled);
    EXPECT_EQ(List(), "");

    std::string out;
    // The command-line tool prints the same state code as the dialog and exits 0 on success.
    EXPECT_EQ(test::RunCommand({stage + "/ravelctl", "service", "enable", "--user", "alice"}, &out), 0)
        << out;
    EXPECT_NE(out.find("state=2\n"), std::string::npos) << out;
    EXPECT_EQ(List(), "alice,");
    EXPECT_EQ(CUtility::GetRegistryValue("alice", reg::kRunAsService), "1");
    SetList("bob,alice,");
    // With bob also listed, disable without --yes exits 1 and names the other account; --yes goes
    // ahead and removes the service.
    EXPECT_EQ(test::RunCommand({stage + "/ravelctl", "service", "disable", "--user", "alice"}, &out), 1)
        << out;
    EXPECT_NE(out.find("bob"), std::string::npos) << out;
    EXPECT_EQ(test::RunCommand({stage + "/ravelctl", "service", "disable", "--user", "alice", "--yes"}, &out),
              0)
        << out;
    EXPECT_NE(out.find("state=0\n"), std::string::npos) << out;
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), kServiceNotInstalled);
    // An account with no remembered password gives state 1 and exit 1, while enable without --user
    // exits 2.
    EXPECT_EQ(test::RunCommand({stage + "/ravelctl", "service", "enable", "--user", "nobody"}, &out), 1)
        << out;
    EXPECT_NE(out.find("state=1\n"), std::string::npos) << out;
    EXPECT_EQ(test::RunCommand({stage + "/ravelctl", "service", "enable"}, &out), 2) << out;
}

}  // namespace
}  // namespace ravel
