// The module's C entries as the program calls them: a version other than ours, no display, a platform
// plugin that does not exist, a resource file that is missing give no view (and never end the process);
// on the offscreen platform the view runs its GUI loop on the main thread beside a controller thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Needed for posix_spawn: Xvfb gets this process's environment, and the child gets a filtered copy
// of it.
extern char** environ;

#include "client/window_module_abi.h"
#include "tests/window/fake_host.h"

namespace ravel {
namespace {

// Holds the dlopen handle and the two entries resolved from it. A null member means the load or
// the lookup failed, which SetUp asserts against.
struct Module {
    void* handle = nullptr;
    RavelWindowModuleVersionFn version = nullptr;
    RavelCreateMainWindowViewFn create = nullptr;
};

Module Load() {
    Module m;
    const std::string path = std::string(RAVEL_TEST_STAGE_DIR) + "/" + kWindowModuleFile;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
    // later call. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    m.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle != nullptr) {
        m.version = reinterpret_cast<RavelWindowModuleVersionFn>(::dlsym(m.handle, kWindowVersionEntry));
        m.create = reinterpret_cast<RavelCreateMainWindowViewFn>(::dlsym(m.handle, kWindowCreateEntry));
    }
    return m;
}

class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module = Load();
        ASSERT_NE(module.handle, nullptr) << ::dlerror();
        ASSERT_NE(module.version, nullptr);
        ASSERT_NE(module.create, nullptr);
        // Clears the display variables in this process so that each test starts from none and sets
        // only what it needs. The module reads them at create time.
        for (const char* name :
             {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM_PLUGIN_PATH"}) {
            ::unsetenv(name);
        }
    }
    Module module;
};

TEST_F(EntryTest, VersionMismatchGivesNoView) {
    EXPECT_EQ(module.version(), kWindowModuleAbiVersion);
    window::test::FakeHost host(RAVEL_TEST_STAGE_DIR);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion + 1, host.Host()), nullptr);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion, nullptr), nullptr);
    EXPECT_EQ(host.Logs().size(), 1U);
}

// Each case is a different reason for having no display. Each must give a null view and exactly
// one log line, and must not end the test process.
TEST_F(EntryTest, NoUsableDisplayGivesNoViewAndOneLogLine) {
    struct Case {
        const char* name;
        const char* platform;  // QT_QPA_PLATFORM, or null
        const char* display;   // DISPLAY, or null
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr},
        {"a plugin that does not exist", "nosuchplatform", nullptr},
        {"an X server that does not answer", nullptr, ":9792"},
        {"xcb asked, no X server", "xcb", ":9792"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window::test::FakeHost host(RAVEL_TEST_STAGE_DIR);
        // Both variables are set or removed in every case, so nothing from the previous case
        // carries over.
        c.platform != nullptr ? ::setenv("QT_QPA_PLATFORM", c.platform, 1) : ::unsetenv("QT_QPA_PLATFORM");
        c.display != nullptr ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
        EXPECT_EQ(module.create(kWindowModuleAbiVersion, host.Host()), nullptr);
        EXPECT_EQ(host.Logs().size(), 1U);
    }
}

// A program folder that does not exist puts the resource file out of reach. The last log line must
// name the file.
TEST_F(EntryTest, MissingResourceFileGivesNoView) {
    window::test::FakeHost host("/nonexistent-program-folder");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion, host.Host()), nullptr);
    ASSERT_FALSE(host.Logs().empty());
    EXPECT_NE(host.Logs().back().find("ddnsinterface.rcc"), std::string::npos);
}

// While the first view is alive, a second create is refused. The controller thread drives the view
// through its setters and getter while this thread sits in RunGuiLoop. QuitGuiLoop from that
// thread ends the loop with status 0.
TEST_F(EntryTest, OffscreenViewRunsItsLoopBesideTheController) {
    window::test::FakeHost host(RAVEL_TEST_STAGE_DIR);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    IMainWindowView* view = module.create(kWindowModuleAbiVersion, host.Host());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion, host.Host()), nullptr) << "one window per process";
    LoginFields read;
    std::jthread controller([&] {
        view->SetTitle("client");
        view->SetLoginFields({"erin", "pw", false});
        read = view->GetLoginFields();
        view->QuitGuiLoop();
    });
    EXPECT_EQ(view->RunGuiLoop(), 0);
    // The join comes before `read` is used, so the controller's write to it is complete and
    // visible here.
    controller.join();
    EXPECT_EQ(read.userName, "erin");
    delete view;
}

// Run in a child process (see below): a view on a real X server whose server then goes away. The
// controller's stand-in ends the GUI loop once the exit command arrives, as the controller does.
TEST_F(EntryTest, DisplayLossChild) {
    // Set only when the parent test spawns this binary, so an ordinary run skips this test.
    const char* display = std::getenv("RAVEL_TEST_LOSS_DISPLAY");
    if (display == nullptr) {
        GTEST_SKIP() << "run by DisplayLossEndsThroughTheControllerWithStatusZero";
    }
    ::setenv("DISPLAY", display, 1);
    window::test::FakeHost host(RAVEL_TEST_STAGE_DIR);
    IMainWindowView* view = module.create(kWindowModuleAbiVersion, host.Host());
    ASSERT_NE(view, nullptr);
    std::jthread controller([&](std::stop_token stop) {
        view->SetTitle("loss");
        // Stdout is redirected to a file that the parent polls. A file is fully buffered, hence
        // the flush after each marker.
        std::printf("VIEW-UP\n");
        std::fflush(stdout);
        while (!stop.stop_requested()) {
            // Polls the recorded posts every 10 ms for the exit command, whose message value is
            // the command message the fake host's Commands() filters on.
            for (const window::test::Post& p : host.Posts()) {
                if (p.message == 0x0111 && p.id == kCmdMenuExit) {
                    std::printf("EXIT-POSTED\n");
                    std::fflush(stdout);
                    view->QuitGuiLoop();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Returns only after the controller thread's QuitGuiLoop. The marker printed below is the
    // proof that the loop returned instead of the process dying.
    view->RunGuiLoop();
    std::printf("LOOP-ENDED-NORMALLY\n");
    // Ends the polling if the loop returned without the exit command. The jthread joins when it
    // goes out of scope.
    controller.request_stop();
}

TEST_F(EntryTest, DisplayLossEndsThroughTheControllerWithStatusZero) {
    // A private X server on a free display number.
    int number = 0;
    // Starting at 120 plus pid modulo 300 spreads parallel runs over displays 120 to 419. A number
    // counts as free only when neither its socket nor its lock file exists, and the search has no
    // upper bound.
    for (number = 120 + ::getpid() % 300;; ++number) {
        struct stat info {};
        if (::stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) != 0 &&
            ::stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) != 0) {
            break;
        }
    }
    const std::string display = ":" + std::to_string(number);
    pid_t server = 0;
    {
        // With -nolisten tcp the server is reachable only through the unix socket, which is what
        // the wait below looks for.
        std::vector<std::string> args = {"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "800x600x24"};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // posix_spawnp searches PATH for Xvfb. A nonzero result, such as Xvfb not being installed,
        // fails the test.
        ASSERT_EQ(::posix_spawnp(&server, "Xvfb", nullptr, nullptr, argv.data(), environ), 0);
    }
    // Kills and reaps Xvfb on any early return from a failed ASSERT. Its pid is cleared after the
    // deliberate kill so that the server is not signalled twice.
    struct ServerGuard {
        pid_t pid;
        ~ServerGuard() {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } guard{server};
    bool up = false;
    // Checks up to 100 times, 50 ms apart (about 5 s), for the server's socket to appear.
    for (int i = 0; i < 100 && !up; ++i) {
        struct stat info {};
        up = ::stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "Xvfb did not start";

    // The child: this program, running only the child test, its output into a file.
    const std::string out =
        std::string(RAVEL_TEST_BINARY_DIR) + "/display_loss_" + std::to_string(::getpid()) + ".txt";
    // A file left over from a run with the same pid would otherwise satisfy the VIEW-UP wait at
    // once.
    std::remove(out.c_str());
    // The child is this same binary, found through /proc/self/exe and filtered to the child test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=EntryTest.DisplayLossChild"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The child's environment has the display marker first, followed by the parent's entries
    // without QT_QPA_PLATFORM and DISPLAY.
    std::vector<std::string> envText = {"RAVEL_TEST_LOSS_DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("QT_QPA_PLATFORM=") && !entry.starts_with("DISPLAY=")) {
            envText.emplace_back(entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the output file as the child's descriptor 1, so its printf lines land where `output`
    // reads them.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Rereads the whole file on each call, so each check sees everything the child has flushed so
    // far.
    auto output = [&out] {
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Allows up to 200 checks, 50 ms apart (about 10 s), for the view to come up on Xvfb.
    for (int i = 0; i < 200 && output().find("VIEW-UP") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(output().find("VIEW-UP"), std::string::npos) << output();
    // Gives the child's GUI loop time to run before its display is taken away.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The display goes away under the running client.
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    // The server is already reaped, so the guard must not kill the pid again.
    guard.pid = 0;
    int status = -1;
    // Allows up to 400 checks, 50 ms apart (about 20 s), for the child to end. The status is
    // filled in only when waitpid reports the child.
    for (int i = 0; i < 400; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A child still running after the wait is killed and reaped so that it does not outlive the
    // test.
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the client did not end: " << output();
    }
    const std::string text = output();
    std::remove(out.c_str());
    // The child must exit with 0 rather than die by a signal. The EXIT-POSTED marker shows that
    // the loss ended through the controller's exit command.
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("EXIT-POSTED"), std::string::npos) << text;
}

}  // namespace
}  // namespace ravel
