// The client program's start-up and exit: the command line, the deletion rule, the shortcut migration and
// the window module's loader in-process; exit codes, the instance lock, the password's handling and the
// termination signal with the program run as a child from a private copy of the staging folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/app.h"
#include "client/command_line.h"
#include "client/message_queue.h"
#include "client/window_loader.h"
#include "client/window_module_abi.h"
#include "ipc/share_mem.h"
#include "ipc/user_segments.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes through a temporary stream, so the file is flushed and closed by the end of the statement
// and complete when the next line reads it; an existing file is truncated, and a failure to open
// goes unreported.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// ---- command line ----

TEST(ClientCommandLine, FormsGiveModeAccountAndCredentials) {
    // One parse case: the arguments, the fields expected from them, and the expected echoed text,
    // which doubles as the trace label.
    struct Case {
        std::vector<std::string> args;
        bool silent;
        std::string account;
        std::string user;
        std::string password;
        bool tdpro;
        std::string text;
    };
    // Worked example: "-silent bob secret" gives silent, account and user "bob", password "secret"
    // and text "-silent bob ", because the password's slot stays empty in the text; a fourth
    // "-tdpro" then yields two spaces before it. The "x-silenty" row expects silent set, so the
    // flag is found inside an argument, yet the same letters in the password slot set nothing.
    const Case cases[] = {
        {{"alice"}, false, "alice", "", "", false, "alice"},
        {{"Alice", "-silent"}, true, "Alice", "", "", false, "Alice -silent"},
        {{"-silent", "bob", "secret"}, true, "bob", "bob", "secret", false, "-silent bob "},
        {{"-silent", "bob", "-"}, true, "bob", "bob", "-", false, "-silent bob "},
        {{"-silent", "bob", "pw", "-tdpro"}, true, "bob", "bob", "pw", true, "-silent bob  -tdpro"},
        {{"carol", "-tdpro"}, false, "carol", "", "", true, "carol -tdpro"},
        {{"x-silenty"}, true, "x-silenty", "", "", false, "x-silenty"},
        // A password that looks like a flag flips nothing: it is left out of the text.
        {{"dave", "x", "-silent-tdpro"}, false, "x", "x", "-silent-tdpro", false, "dave x "},
        {{}, false, "", "", "", false, ""},
    };
    // Each case is parsed from scratch; the trace names the failing row by its expected text.
    for (const auto& c : cases) {
        const ClientCommandLine line = ParseClientCommandLine(c.args);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(line.silent, c.silent);
        EXPECT_EQ(line.accountArgument, c.account);
        EXPECT_EQ(line.user, c.user);
        EXPECT_EQ(line.password, c.password);
        EXPECT_EQ(line.tdpro, c.tdpro);
        EXPECT_EQ(line.text, c.text);
        // The count is the raw number of arguments, and a password index exists exactly when there
        // are three or more, whatever they hold.
        EXPECT_EQ(line.argumentCount, static_cast<int>(c.args.size()));
        EXPECT_EQ(line.passwordIndex.has_value(), c.args.size() >= 3);
    }
    // Only a lone "-" in the password slot means reading it from standard input; "--" is kept as a
    // literal password.
    EXPECT_TRUE(ParseClientCommandLine({"-silent", "bob", "-"}).PasswordFromStdin());
    EXPECT_FALSE(ParseClientCommandLine({"-silent", "bob", "--"}).PasswordFromStdin());
    // The account argument fits its 128-byte buffer.
    EXPECT_EQ(ParseClientCommandLine({std::string(300, 'a')}).accountArgument.size(), 127u);
}

// DeletionToken trims surrounding spaces and accepts a single token of at most 128 characters;
// anything else gives nullopt and a reason in the out-string.
TEST(ClientCommandLine, DeletionTokenOnlyForOneTokenWithin128Characters) {
    std::string why;
    EXPECT_EQ(DeletionToken("/tmp/x", &why), std::optional<std::string>("/tmp/x"));
    EXPECT_EQ(DeletionToken("  /tmp/x  ", &why), std::optional<std::string>("/tmp/x"));
    EXPECT_EQ(DeletionToken("alice -silent", &why), std::nullopt);
    EXPECT_EQ(DeletionToken("", &why), std::nullopt);
    // Boundary: "/" plus 127 letters is 128 characters and passes; one more is refused, and the
    // reason names the limit.
    EXPECT_EQ(DeletionToken("/" + std::string(127, 'a'), &why).value_or("").size(), 128u);
    EXPECT_EQ(DeletionToken("/" + std::string(128, 'a'), &why), std::nullopt);
    EXPECT_NE(why.find("128"), std::string::npos);
}

// Layout: "prog" at 0, "secret" at 5 to 10, its terminator at 11 and "next" at 12, as in a
// process's argument block.
TEST(ClientCommandLine, BlankArgumentOverwritesInPlace) {
    char storage[] = "prog\0secret\0next";
    // BlankArgument zeroes the argument's six bytes in place and stops at its terminator, so the
    // next argument is intact; the cmdline check in the program test relies on this.
    BlankArgument(storage + 5);
    EXPECT_EQ(std::string(storage + 5, 6), std::string(6, '\0'));
    EXPECT_STREQ(storage + 12, "next");
}

// ---- in-process start-up steps ----

class AppStepsTest : public test::IsolatedTest {};

TEST_F(AppStepsTest, DeletionRemovesOnlyAPlainFileOfTheUserInStateOrHome) {
    const std::string program = home_ + "/program";
    fs::create_directories(program);
    // Relative names in the command line resolve against this folder, which the "inprogram" case
    // uses.
    os::SetProgramDirOverride(program);
    fs::create_directories(home_ + "/folder");
    const std::string outside = test::MakeTempDir("outside");
    WriteFile(outside + "/victim", "keep");
    WriteFile(home_ + "/target", "keep");
    // Two links: a file link inside the state folder and a folder link in home, both leading to
    // the outside directory.
    fs::create_symlink(outside + "/victim", state_ + "/link");
    fs::create_symlink(outside, home_ + "/linkdir");
    WriteFile(program + "/inprogram", "keep");
    WriteFile(home_ + "/two", "keep");

    // The path is the file checked afterwards; for link cases it may be the target rather than the
    // named path.
    struct Case {
        std::string line;
        std::string path;  // the file that must (or must not) be gone afterwards
        bool deleted;
    };
    // Created right before the table, since these two are the only ones expected to be deleted.
    WriteFile(state_ + "/stale", "x");
    WriteFile(home_ + "/homefile", "x");
    // Only a plain file named directly in the state or home folder goes; links, folders, files
    // behind a folder link, other places and the program folder stay. The last row pads a short
    // name past 128 characters: the limit counts the padding, so it is refused although trimming
    // would leave one short token.
    const Case cases[] = {
        {state_ + "/stale", state_ + "/stale", true},
        {home_ + "/homefile", home_ + "/homefile", true},
        {state_ + "/link", outside + "/victim", false},  // a link: neither it nor its target
        {state_ + "/link", state_ + "/link", false},
        {home_ + "/linkdir/victim", outside + "/victim", false},  // a folder link leading outside
        {home_ + "/folder", home_ + "/folder", false},
        {"/etc/passwd", "/etc/passwd", false},
        {outside + "/victim", outside + "/victim", false},
        {program + "/inprogram", program + "/inprogram", false},
        {"inprogram", program + "/inprogram", false},  // relative: the program folder
        {home_ + "/two -silent", home_ + "/two", false},
        {home_ + "/two" + std::string(130, ' ') + "", home_ + "/two", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The return value must agree with what actually vanished from disk.
        const bool gone = DeleteFileNamedByCommandLine(c.line);
        EXPECT_EQ(gone, c.deleted);
        // symlink_status looks at a link itself, so a kept link counts as existing even where
        // following it would differ.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.deleted);
    }
    // After all cases the file behind both links is unchanged.
    EXPECT_EQ(test::ReadText(outside + "/victim"), "keep");
    fs::remove_all(outside);
}

// Fixture: the old-named shortcut on the desktop and three entries in the menu group, all with the
// same entry text.
TEST_F(AppStepsTest, ShortcutMigrationRunsOnce) {
    const std::string desktop = home_ + "/Desktop";
    const std::string group = home_ + "/.local/share/applications/Pelorin";
    fs::create_directories(group);
    const std::string entry = "[Desktop Entry]\nName=Tarsel\nExec=/opt/ravel/pelorinDDNS\n";
    WriteFile(desktop + "/Tarsel.desktop", entry);
    WriteFile(group + "/Tarsel.desktop", entry);
    WriteFile(group + "/pelorin.chm.desktop", entry);
    WriteFile(group + "/卸载 Pelorin动态域名客户端--Tarsel.desktop", entry);

    // The first run reports work done: it renames the desktop and group shortcuts, swaps the help
    // entry for a new one and drops the uninstall entry.
    EXPECT_TRUE(MigrateShortcutsOnce());
    EXPECT_TRUE(fs::exists(desktop + "/ravel.desktop"));
    EXPECT_FALSE(fs::exists(desktop + "/Tarsel.desktop"));
    EXPECT_TRUE(fs::exists(group + "/ravel.desktop"));
    EXPECT_TRUE(fs::exists(group + "/帮助文件.desktop"));
    EXPECT_FALSE(fs::exists(group + "/卸载 Pelorin动态域名客户端--Tarsel.desktop"));
    // The stored value "1" is the marker that makes every later run skip the migration.
    EXPECT_EQ(CUtility::GetRegistryValue("", reg::kAfterV303), std::optional<std::string>("1"));

    // Once done, a new old-named shortcut stays as it is.
    WriteFile(desktop + "/Tarsel.desktop", entry);
    // Once marked, a freshly written old-named shortcut is left alone and the call reports nothing
    // done.
    EXPECT_FALSE(MigrateShortcutsOnce());
    EXPECT_TRUE(fs::exists(desktop + "/Tarsel.desktop"));
}

// ---- window module loader ----

class WindowLoaderTest : public test::IsolatedTest {
  protected:
    // Folder and module are 0755 because the loader refuses a module others can write (the 0777
    // test below). The second copy is a real shared object lacking the module entries, and the log
    // variable tells the test module where to record its calls.
    void SetUp() override {
        IsolatedTest::SetUp();
        folder_ = test::MakeTempDir("window");
        chmod(folder_.c_str(), 0755);
        module_ = folder_ + "/ddnswindow.so";
        fs::copy_file(RAVEL_TEST_WINDOW_MODULE, module_);
        chmod(module_.c_str(), 0755);
        fs::copy_file(test::StageDir() + "/DADazEdi.so", folder_ + "/other.so");
        log_ = state_ + "/window.log";
        setenv("RAVEL_TEST_WINDOW_LOG", log_.c_str(), 1);
        // Every load needs a queue for the view's posts; without one the tests cannot run.
        queue_ = CMessageQueue::Create({});
        ASSERT_NE(queue_, nullptr);
    }
    // Mode and log variables are cleared so one test's setting cannot steer the next.
    void TearDown() override {
        unsetenv("RAVEL_TEST_WINDOW_MODE");
        unsetenv("RAVEL_TEST_WINDOW_LOG");
        fs::remove_all(folder_);
        IsolatedTest::TearDown();
    }
    std::string folder_;
    std::string module_;
    std::string log_;
    std::unique_ptr<CMessageQueue> queue_;
};

// Each failure kind must still yield a usable view, the headless one, with a reason that names the
// failure.
TEST_F(WindowLoaderTest, FailuresFallBackToTheHeadlessView) {
    struct Case {
        std::string path;
        const char* mode;
        std::string why;
    };
    const Case cases[] = {
        {folder_ + "/missing.so", "record", "missing"},
        {folder_ + "/other.so", "record", "lacks"},  // a module without the entries
        {module_, "version2", "version " + std::to_string(kWindowModuleAbiVersion + 1)},
        {module_, "null", "made no window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.path);
        // The mode variable picks the test module's behaviour for this case only.
        setenv("RAVEL_TEST_WINDOW_MODE", c.mode, 1);
        WindowLoad load = LoadMainWindowView(c.path, *queue_);
        ASSERT_NE(load.view, nullptr);
        EXPECT_TRUE(load.headless);
        EXPECT_NE(dynamic_cast<CHeadlessView*>(load.view.get()), nullptr);
        EXPECT_NE(load.why.find(c.why), std::string::npos) << load.why;
    }
    // No case reached view creation, so the module never opened its log.
    EXPECT_FALSE(fs::exists(log_));  // no view was made
}

TEST_F(WindowLoaderTest, AModuleWritableByOthersIsNotLoaded) {
    // World-writable: refused before loading, with the reason given.
    chmod(module_.c_str(), 0777);
    WindowLoad load = LoadMainWindowView(module_, *queue_);
    EXPECT_TRUE(load.headless);
    EXPECT_NE(load.why.find("written by others"), std::string::npos) << load.why;
}

// The module's view posts one command message when made; it waits queued until DispatchPending
// hands it to the handler set after the load.
TEST_F(WindowLoaderTest, TheModulesViewIsUsedAndPostsReachTheQueue) {
    WindowLoad load = LoadMainWindowView(module_, *queue_);
    ASSERT_FALSE(load.headless) << load.why;
    EXPECT_EQ(dynamic_cast<CHeadlessView*>(load.view.get()), nullptr);
    std::vector<QueuedMessage> got;
    queue_->SetHandler([&](const QueuedMessage& m) { got.push_back(m); });
    queue_->DispatchPending();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, kMsgCommand);
    EXPECT_EQ(got[0].id, 4242u);
    EXPECT_EQ(got[0].param, 7);
    load.view->SetTitle("t");
    // Resetting the pointer destroys the view through the module, so the log shows create, title
    // and destroy in that order.
    load.view.reset();
    EXPECT_EQ(test::ReadText(log_), "create\ntitle t\ndestroy\n");
}

// ---- the program ----

// Runs the programs from a private copy of the staging folder, with the test client (the program with an
// engine that does nothing) beside them.
class AppProgramTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        stage_ = test::MakeTempDir("stage");
        chmod(stage_.c_str(), 0755);
        // The private stage lets tests replace or damage staged files without touching the build's
        // own.
        test::CopyStage(stage_);
        // The test client sits beside the staged programs under its own name, so it finds the same
        // files.
        client_ = stage_ + "/pelorinDDNS-test";
        fs::copy_file(RAVEL_TEST_APP_CLIENT, client_);
        chmod(client_.c_str(), 0755);
    }
    void TearDown() override {
        fs::remove_all(stage_);
        IsolatedTest::TearDown();
    }

    // The shared-memory files of this test's prefix.
    std::set<std::string> ShmFiles() const {
        std::set<std::string> names;
        const std::string prefix = getenv("RAVEL_SHM_PREFIX");
        for (const auto& e : fs::directory_iterator("/dev/shm")) {
            const std::string name = e.path().filename().string();
            if (name.find(prefix + ".") != std::string::npos) {
                names.insert(name);
            }
        }
        return names;
    }

    // Starts the test client; its output goes to a file of the state folder.
    os::ProcessHandle Start(const std::vector<std::string>& args, const std::string& outName) {
        // The shell gets the client as $0 and the arguments as "$@", redirects both outputs into
        // the state folder, then execs the client, so the handle's pid is the client's own, which
        // the /proc cmdline read depends on.
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" >" + state_ + "/" + outName + " 2>&1", client_};
        argv.insert(argv.end(), args.begin(), args.end());
        auto handle = os::SpawnProcess(argv, false);
        EXPECT_TRUE(handle.has_value());
        return std::move(*handle);
    }

    // Waits (at most 10 s) until the output file holds text.
    bool WaitForOutput(const std::string& outName, const std::string& text) {
        // 1000 polls of 10 ms bound the wait at about 10 s.
        for (int i = 0; i < 1000; ++i) {
            if (test::ReadText(state_ + "/" + outName).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string stage_;
    std::string client_;
};

TEST_F(AppProgramTest, NoArgumentOrCrashReportEndsAtOnce) {
    std::string out;
    EXPECT_EQ(test::RunCommand({stage_ + "/pelorinDDNS"}, &out), kExitUsage);
    EXPECT_NE(out.find("usage: pelorinDDNS"), std::string::npos) << out;
    // The crash-report run ends before anything is opened.
    EXPECT_EQ(test::RunCommand({stage_ + "/pelorinDDNS", "alice", "-CrashReport"}, &out), kExitOk) << out;
    // The crash-report run creates no shared-memory file.
    EXPECT_TRUE(ShmFiles().empty());
}

// The staged resource starts with the "qres" magic; both a missing and a garbage file must fail
// interactive and silent starts with the same exit code and message.
TEST_F(AppProgramTest, MissingOrBadResourceFailsInEveryMode) {
    const std::string resource = stage_ + "/ddnsinterface.rcc";
    ASSERT_EQ(test::ReadText(resource).substr(0, 4), "qres");
    for (const bool present : {false, true}) {
        fs::remove(resource);
        if (present) {
            WriteFile(resource, "not a resource file");
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"alice"}, std::vector<std::string>{"alice", "-silent"}}) {
            std::string out;
            std::vector<std::string> argv{stage_ + "/pelorinDDNS"};
            argv.insert(argv.end(), args.begin(), args.end());
            EXPECT_EQ(test::RunCommand(argv, &out), kExitStartFailure);
            EXPECT_NE(out.find("can't load resource!"), std::string::npos) << out;
        }
    }
}

// The variable makes the test client send itself SIGTERM 100 ms after its engine is made; a
// signalled end is a normal exit 0.
TEST_F(AppProgramTest, SignalEndsTheClientWithZeroAndOptionsAreFilled) {
    std::string out;
    EXPECT_EQ(test::RunCommand({client_, "Alice", "-silent"}, &out, {"RAVEL_TEST_APP_SELF_TERM_MS=100"}),
              kExitOk);
    EXPECT_NE(out.find("engine silent=1"), std::string::npos) << out;
    EXPECT_NE(out.find("options silent=1 argc=2 account=[Alice] user=[] password=[]"), std::string::npos)
        << out;
    EXPECT_NE(out.find("engine-shutdown"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    EXPECT_TRUE(ShmFiles().empty()) << *ShmFiles().begin();  // sections and the instance lock are gone
}

// From standard input the trailing CR LF is dropped and the inner space kept; an empty input is a
// start failure.
TEST_F(AppProgramTest, PasswordFromStandardInputOrBlankedInTheArguments) {
    std::string out;
    EXPECT_EQ(test::RunCommand({client_, "-silent", "bob", "-"}, &out, {"RAVEL_TEST_APP_SELF_TERM_MS=100"},
                               "pass word\r\n"),
              kExitOk);
    EXPECT_NE(out.find("options silent=1 argc=3 account=[bob] user=[bob] password=[pass word]"),
              std::string::npos)
        << out;
    EXPECT_EQ(test::RunCommand({client_, "-silent", "bob", "-"}, &out, {}, ""), kExitStartFailure);
    EXPECT_NE(out.find("no password on standard input"), std::string::npos) << out;

    // With the password on the command line the client blanks it in its own arguments: cmdline
    // must show "bob", its terminator and zero bytes instead of the password, while the controller
    // still received it.
    os::ProcessHandle child = Start({"-silent", "bob", "Secret123"}, "blank.out");
    ASSERT_TRUE(WaitForOutput("blank.out", "options "));
    const std::string cmdline = test::ReadText("/proc/" + std::to_string(child.Pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find("Secret123"), std::string::npos);
    EXPECT_NE(cmdline.find(std::string("bob\0\0\0\0", 7)), std::string::npos);
    EXPECT_EQ(child.Terminate(5000), kExitOk);
    EXPECT_NE(test::ReadText(state_ + "/blank.out").find("password=[Secret123]"), std::string::npos);
    // The log has the warning and never the password.
    std::string logs;
    // All log files of the state folder are joined so the check covers every log.
    for (const auto& e : fs::directory_iterator(state_)) {
        if (e.path().extension() == ".log") {
            logs += test::ReadText(e.path());
        }
    }
    EXPECT_NE(logs.find("blanked"), std::string::npos);
    EXPECT_EQ(logs.find("Secret123"), std::string::npos);
}

TEST_F(AppProgramTest, OneClientPerAccountAndScope) {
    // The silent client of "alice" holds the lock for the rest of the test.
    os::ProcessHandle first = Start({"alice", "-silent"}, "first.out");
    ASSERT_TRUE(WaitForOutput("first.out", "options "));
    // The desktop side's view of the first client's sections: a text a second client must not touch (in
    // a section the first client never writes, so its own login cannot change it either).
    CShareMem messageBox(kShareGlobal, std::string(section::kDetectionContent) + "alice",
                         kDetectionContentSize, false, SectionOpen::kExistingOnly);
    // Opened existing-only, so this proves the first client made the section.
    ASSERT_TRUE(messageBox.HasData());
    ASSERT_TRUE(messageBox.WriteText("marker"));
    const auto before = ShmFiles();

    // Accounts compare regardless of case: "ALICE" is refused too, adds no shared-memory file and
    // leaves the marker as written.
    for (const char* account : {"alice", "ALICE"}) {
        std::string out;
        EXPECT_EQ(test::RunCommand({client_, account, "-silent"}, &out), kExitAnotherClient) << out;
        EXPECT_NE(out.find("runs already"), std::string::npos) << out;
        EXPECT_EQ(ShmFiles(), before);
        EXPECT_EQ(messageBox.ReadText(), "marker");
    }
    // The interactive client of the account (another scope) runs beside it.
    os::ProcessHandle interactive = Start({"alice"}, "interactive.out");
    EXPECT_TRUE(WaitForOutput("interactive.out", "options silent=0 argc=1 account=[alice]"));
    EXPECT_EQ(interactive.ExitCodeNow(), os::kStillActive);
    EXPECT_EQ(first.ExitCodeNow(), os::kStillActive);
    EXPECT_EQ(interactive.Terminate(5000), kExitOk);
    EXPECT_EQ(first.Terminate(5000), kExitOk);
}

TEST_F(AppProgramTest, ALockFileOfAnotherModeIsRefused) {
    // A lock file made by hand at the silent scope's path; fchmod sets 0644 regardless of the
    // umask.
    const std::string path = os::InstanceLockPath(true, "ravelclientinstance_carol");
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    close(fd);
    std::string out;
    // The client refuses such a file and neither takes it nor removes it.
    EXPECT_EQ(test::RunCommand({client_, "carol", "-silent"}, &out), kExitStartFailure);
    EXPECT_NE(out.find("instance lock not taken"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(path));
    unlink(path.c_str());
}

TEST_F(AppProgramTest, InteractiveClientRunsTheModulesGuiLoopBesideTheController) {
    // The private stage holds hard links to the build's files: unlink the staged module before the copy, so
    // that the build's own module is left as it is.
    fs::remove(stage_ + "/ddnswindow.so");
    // The fresh copy is a separate file; 0755 keeps the loader from refusing it as writable by
    // others.
    fs::copy_file(RAVEL_TEST_WINDOW_MODULE, stage_ + "/ddnswindow.so");
    chmod((stage_ + "/ddnswindow.so").c_str(), 0755);
    const std::string log = state_ + "/window.log";
    std::string out;
    EXPECT_EQ(test::RunCommand({client_, "dave"}, &out,
                               {"RAVEL_TEST_APP_SELF_TERM_MS=200", "RAVEL_TEST_WINDOW_LOG=" + log}),
              kExitOk)
        << out;
    // The module's view is created, runs the GUI loop on the main thread while the controller draws through
    // it from its own thread (its title among the calls), and is destroyed after the loop ended.
    const std::string calls = test::ReadText(log);
    EXPECT_TRUE(calls.starts_with("create\n")) << calls;
    EXPECT_NE(calls.find("\ngui-loop\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\ntitle "), std::string::npos) << calls;
    EXPECT_TRUE(calls.ends_with("\ngui-loop-end\ndestroy\n")) << calls;
    // Silent clients never load the module.
    fs::remove(log);
    EXPECT_EQ(test::RunCommand({client_, "dave", "-silent"}, &out,
                               {"RAVEL_TEST_APP_SELF_TERM_MS=100", "RAVEL_TEST_WINDOW_LOG=" + log}),
              kExitOk);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(AppProgramTest, TheProgramRunsUntilSigtermAndRefusesASecondStart) {
    const std::string program = stage_ + "/pelorinDDNS";
    // The real program, not the test client: it runs until signalled, so the test waits up to 10 s
    // for its lock file to appear.
    auto first = os::SpawnProcess({program, "erin", "-silent"}, false);
    ASSERT_TRUE(first.has_value());
    const std::string lock = os::InstanceLockPath(true, "ravelclientinstance_erin");
    for (int i = 0; i < 1000 && !fs::exists(lock); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(lock));
    std::string out;
    // A second start with the name in other case is refused while the first runs.
    EXPECT_EQ(test::RunCommand({program, "Erin", "-silent"}, &out), kExitAnotherClient) << out;
    // Terminate sends the signal; exit 0 and no shared-memory file left mean the shutdown cleaned
    // up.
    EXPECT_EQ(first->Terminate(10000), kExitOk);
    EXPECT_TRUE(ShmFiles().empty());
}

TEST_F(AppProgramTest, ProgramLinksNoQtLibrary) {
    std::string out;
    // The dynamic section must list NEEDED entries, proving the output is real, and none may name
    // a Qt library.
    ASSERT_EQ(test::RunCommand({"/usr/bin/readelf", "-d", stage_ + "/pelorinDDNS"}, &out), 0);
    EXPECT_NE(out.find("NEEDED"), std::string::npos);
    EXPECT_EQ(out.find("libQt"), std::string::npos) << out;
}

}  // namespace
}  // namespace ravel
