// Test isolation helpers.
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/linux/paths.h"

// The process's own environment; RunCommand copies every entry of it into the child's environment.
extern char** environ;

namespace ravel::test {
namespace {

// The per-process temporary root, made by Root on first use and removed by an atexit handler;
// empty until then.
std::string g_root;

// Makes the root once, from a mkdtemp template under the system temporary folder, and then returns
// the cached path. On failure the test is marked failed and /tmp is returned, with g_root still
// empty, so the next call tries again.
std::string Root() {
    if (g_root.empty()) {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/ravel-test-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return "/tmp";
        }
        g_root = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_root, ec);
        });
    }
    return g_root;
}

}  // namespace

std::string StageDir() {
    return RAVEL_TEST_STAGE_DIR;
}

// Names are hint-N under Root, with N from a process-wide atomic counter: two calls with "run"
// give run-0 and run-1. Such a folder is removed with Root when the process exits.
std::string MakeTempDir(const std::string& hint) {
    static std::atomic<int> counter{0};
    const std::string dir = Root() + "/" + hint + "-" + std::to_string(counter++);
    std::filesystem::create_directories(dir);
    return dir;
}

// Only top-level entries are visited, and leaveOut must match a file name exactly. A hard link is
// tried first; when it fails, for example for a directory, the entry is copied recursively, and a
// failed copy returns early through ASSERT_FALSE.
void CopyStage(const std::string& dest, const std::vector<std::string>& leaveOut) {
    namespace fs = std::filesystem;
    fs::create_directories(dest);
    for (const auto& entry : fs::directory_iterator(StageDir())) {
        const std::string name = entry.path().filename().string();
        bool skip = false;
        for (const auto& out : leaveOut) {
            skip = skip || out == name;
        }
        if (skip) {
            continue;
        }
        std::error_code ec;
        fs::create_hard_link(entry.path(), fs::path(dest) / name, ec);
        if (ec) {
            fs::copy(entry.path(), fs::path(dest) / name, fs::copy_options::recursive, ec);
            ASSERT_FALSE(ec) << "copy " << name << ": " << ec.message();
        }
    }
}

// Standard input is a file holding stdinText, and output is read back only after the child ends.
// The extra env entries are appended after the inherited ones, and same-named inherited entries
// stay. argv[0] must be a path, since posix_spawn does not search PATH.
int RunCommand(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env,
               const std::string& stdinText) {
    std::string outPath = MakeTempDir("run") + "/out";
    std::string inPath = outPath + ".in";
    {
        FILE* in = std::fopen(inPath.c_str(), "we");
        std::fwrite(stdinText.data(), 1, stdinText.size(), in);
        std::fclose(in);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The dup2 runs after the open, so descriptor 2 shares descriptor 1's file and both streams
    // land in it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) {
        std::ifstream in(outPath);
        output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A death by signal gives 128 plus its number: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void IsolatedTest::SetUp() {
    root_ = MakeTempDir("case");
    state_ = root_ + "/state";
    home_ = root_ + "/home";
    std::filesystem::create_directories(state_);
    std::filesystem::create_directories(home_ + "/Desktop");
    // The pid keeps the shared-memory prefix apart between test processes, and rand varies it
    // within one process: pid 4242 and rand 12345 give ravelt4242x12345.
    const std::string prefix =
        "ravelt" + std::to_string(getpid()) + "x" + std::to_string(std::rand() % 100000);
    setenv("RAVEL_STATE_DIR", state_.c_str(), 1);
    setenv("RAVEL_SHM_PREFIX", prefix.c_str(), 1);
    setenv("RAVEL_SESSION_ID", "77", 1);
    setenv("RAVEL_SERVICE_MANAGER", "file", 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    setenv("XDG_DESKTOP_DIR", (home_ + "/Desktop").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    // A window module loaded by a test (or by a program it starts) finds no system bus, never the machine's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ + "/no-system-bus").c_str(), 1);
    os::SetProgramDirOverride(StageDir());
}

// The override is cleared first, then the case folder is removed, with errors ignored.
void IsolatedTest::TearDown() {
    os::SetProgramDirOverride({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// pred is checked before the clock, so a pred that already holds returns true even with a zero
// timeout. Once the deadline has passed, the function returns false without asking pred again; 100
// ms at the default 10 ms poll means about eleven calls.
bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
           std::chrono::milliseconds poll) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

std::string ReadText(const std::string& path) {
    // A file that cannot be opened leaves the stream failed, so the iterators yield nothing.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ravel::test
