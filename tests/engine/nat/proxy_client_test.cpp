// Tests of the proxy client program (ZURizUveviDavari): its start-up checks, following the table, and
// ending on SIGTERM or when its client is gone. The test process plays the client.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "ipc/proxy_handover.h"
#include "ipc/share_mem.h"
#include "ipc/user_segments.h"
#include "modules/proxy/proxy_follower.h"
#include "platform/linux/files.h"
#include "platform/linux/process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using proxy::ParseState;
using proxy::State;

// Default digest that `Start` wraps with `ProxySecret` to form the secret the proxy accepts. The
// refusal cases replace or alter that wrapped form.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

// Waits (at most 20 s) until cond holds.
bool WaitFor(const std::function<bool()>& cond) {
    // Polls 2000 times with 10 ms sleeps, about 20 s plus the time `cond` takes. It then tests
    // once more, so a condition that turns true during the last sleep still counts.
    for (int i = 0; i < 2000; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Builds one table row with first and second values of 9000 and 80. Each `memcpy` copies at most
// size−1 bytes into the zeroed arrays, so long text is cut and the last byte stays a terminator.
NatMapEntry Entry(int32_t channel, const char* address, const char* name) {
    NatMapEntry e{};
    e.channel = channel;
    e.firstValue = 9000;
    e.secondValue = 80;
    std::memcpy(e.address, address, std::min(std::strlen(address), sizeof e.address - 1));
    std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name - 1));
    return e;
}

// Each test starts the staged proxy program as a child of this process through `Run`. It then
// reads back what the proxy left in `state_`: the parsed state file through `FileState` and the
// per-user log through `LogOf`.
class ProxyClientTest : public test::IsolatedTest {
  protected:
    // The defaults describe a start the proxy accepts. Each refusal case changes one field of it.
    struct Start {
        std::string user = "nat6";
        std::string account = "nat6";
        std::optional<std::string> secret = ProxySecret(kDigest);  // none: no pipe passed
        // Defaults to this test process, which is the proxy's parent when `Run` spawns it
        // directly.
        std::string clientPid = std::to_string(getpid());
        std::string scope = std::to_string(kShareSession);
        std::vector<std::string> argvFront;  // a program to run the proxy through, with its arguments
    };

    static std::string Program() { return test::StageDir() + "/" + std::string(kProxyProgramName); }

    // The secret travels only in a pipe whose descriptor is passed to the child. The secret-fd
    // entry names descriptor 3, the number the single passed descriptor is expected to take in the
    // child. Account, scope, client id and interval go in environment entries, and the user name
    // is the only argument after the program.
    std::optional<os::ProcessHandle> Run(const Start& start) {
        os::SpawnOptions options;
        std::optional<os::UniqueFd> pipe;
        // Without a secret neither the pipe nor the fd entry is passed; this is how the "no
        // secret" case is made.
        if (start.secret) {
            pipe = os::PipeWithContent(*start.secret);
            options.passFds = {pipe->Get()};
            options.extraEnv.push_back(ProxyEnvEntry(kProxyEnvSecretFd, "3"));
        }
        // An empty account leaves the entry out altogether rather than passing it empty.
        if (!start.account.empty()) {
            options.extraEnv.push_back(ProxyEnvEntry(kProxyEnvAccount, start.account));
        }
        options.extraEnv.push_back(ProxyEnvEntry(kProxyEnvScope, start.scope));
        options.extraEnv.push_back(ProxyEnvEntry(kProxyEnvClientPid, start.clientPid));
        options.extraEnv.push_back(ProxyEnvEntry(kProxyEnvInterval, "50"));
        // `argvFront` comes first, so the proxy can be run through another program. The shell in
        // `EndsWhenItsClientIsKilled` receives the program path and user as its `$0` and `$1`.
        std::vector<std::string> argv = start.argvFront;
        argv.push_back(Program());
        argv.push_back(start.user);
        return os::SpawnProcess(argv, options);
    }

    // Returns `nullopt` both when the account's state file does not exist and when `ParseState`
    // rejects its text.
    std::optional<State> FileState(const std::string& account = "nat6") const {
        const auto text = os::ReadWholeFile(state_ + "/" + proxy::StateFileName(account));
        return text ? ParseState(*text) : std::nullopt;
    }

    // An absent log reads as "", so the `find` in a refusal case fails its expectation instead of
    // throwing.
    std::string LogOf(const std::string& user) const {
        return os::ReadWholeFile(state_ + "/" + std::string(kProxyProgramName) + "-" + user + ".log")
            .value_or("");
    }
};

TEST_F(ProxyClientTest, RefusesAStartItCannotServe) {
    // The table holds a valid mapping, so each refusal below comes from the changed start field
    // and not from an empty table.
    CShareMemArray<NatMapEntry> table(kShareSession, std::string(section::kNatMapInfo) + "nat6",
                                      kNatMapCapacity);
    ASSERT_TRUE(table.HasData());
    table.Write(0, Entry(4, "198.51.100.40", "www.nat6.example.org"));

    struct Case {
        const char* what;
        std::function<void(Start&)> change;
        const char* logged;
    };
    // Each case gives the change made to `Start` and the text the proxy must write to its log. The
    // four secret variants all share the message "no secret".
    const Case cases[] = {
        {"no secret", [](Start& s) { s.secret.reset(); }, "no secret"},
        {"malformed secret", [](Start& s) { s.secret = "\x01" + std::string(32, 'Z'); }, "no secret"},
        {"secret without its mark", [](Start& s) { s.secret = "x" + kDigest; }, "no secret"},
        {"secret with more bytes", [](Start& s) { s.secret = ProxySecret(kDigest) + "\n"; }, "no secret"},
        {"no account", [](Start& s) { s.account.clear(); }, "no user name, account or scope"},
        {"bad scope", [](Start& s) { s.scope = "7"; }, "no user name, account or scope"},
        {"no section", [](Start& s) { s.account = "nosection"; }, "no section"},
        {"not the client's child", [](Start& s) { s.clientPid = "1"; }, "no client"},
        {"client id missing", [](Start& s) { s.clientPid = "x"; }, "no client"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Start start;
        // A distinct user per case gives each its own log file, so text logged by an earlier case
        // cannot satisfy a later one.
        start.user = "case" + std::to_string(n++);  // a log file of its own
        c.change(start);
        auto proxy = Run(start);
        ASSERT_TRUE(proxy.has_value()) << c.what;
        // Every refused start is expected to end with exit status 2.
        EXPECT_EQ(proxy->Wait(), 2) << c.what;
        EXPECT_NE(LogOf(start.user).find(c.logged), std::string::npos) << c.what << ": " << LogOf(start.user);
    }
    EXPECT_FALSE(FileState().has_value()) << "no proxy got as far as its state";
    // The refused opener made no section of its own that outlived it.
    CShareMemArray<NatMapEntry> probe(kShareSession, std::string(section::kNatMapInfo) + "nosection", 1);
    EXPECT_FALSE(probe.FoundExisting());
}

TEST_F(ProxyClientTest, FollowsTheTableAndExitsZeroOnSigterm) {
    CShareMemArray<NatMapEntry> table(kShareSession, std::string(section::kNatMapInfo) + "nat6",
                                      kNatMapCapacity);
    ASSERT_TRUE(table.HasData());
    table.Write(0, Entry(4, "198.51.100.40", "www.nat6.example.org"));
    auto proxy = Run(Start{});
    ASSERT_TRUE(proxy.has_value());

    // Waits until the state file lists exactly these addresses in this order. `following` must be
    // true exactly when the list is non-empty, so an empty list means back to idle.
    auto mappingsAre = [this](const std::vector<std::string>& addresses) {
        return WaitFor([&] {
            const auto s = FileState();
            if (!s || s->following != !addresses.empty() || s->mappings.size() != addresses.size()) {
                return false;
            }
            for (size_t i = 0; i < addresses.size(); ++i) {
                if (s->mappings[i].address != addresses[i]) {
                    return false;
                }
            }
            return true;
        });
    };
    ASSERT_TRUE(mappingsAre({"198.51.100.40"}))
        << os::ReadWholeFile(state_ + "/proxy-nat6.state").value_or("");
    // The state records the proxy's own pid and, as client, this test process.
    EXPECT_EQ(FileState()->pid, proxy->Pid());
    EXPECT_EQ(FileState()->clientPid, getpid());

    // The secret's pipe is closed once read (0 to 2 are the test's own output).
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(proxy->Pid()) + "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (std::stoi(fd.path().filename().string()) > 2) {
            EXPECT_FALSE(target.starts_with("pipe:")) << fd.path() << " -> " << target;
        }
    }

    // Changes row 0's address and fills row 2 while row 1 stays empty. The expected list shows
    // mappings follow row order and skip empty rows.
    table.Write(0, Entry(4, "198.51.100.41", "www.nat6.example.org"));
    table.Write(2, Entry(3, "10.0.0.3", "third"));
    EXPECT_TRUE(mappingsAre({"198.51.100.41", "10.0.0.3"}));
    // Zeroed rows count as no mapping; with none left the proxy goes back to not following.
    table.Write(0, NatMapEntry{});
    table.Write(2, NatMapEntry{});
    EXPECT_TRUE(mappingsAre({}));

    // `SIGTERM` must give exit status 0 and an `ended` value of "terminated" in the state.
    kill(proxy->Pid(), SIGTERM);
    EXPECT_EQ(proxy->Wait(), 0);
    ASSERT_TRUE(FileState().has_value());
    EXPECT_EQ(FileState()->ended, "terminated");
}

TEST_F(ProxyClientTest, EndsWhenItsClientIsKilled) {
    CShareMemArray<NatMapEntry> table(kShareSession, std::string(section::kNatMapInfo) + "nat6",
                                      kNatMapCapacity);
    table.Write(0, Entry(4, "198.51.100.40", "www.nat6.example.org"));
    // A shell plays the client: it starts the proxy as its child, handing on the secret's pipe.
    const std::string pidFile = root_ + "/proxy.pid";
    Start start;
    // The empty value passed by `Run` does not reach the proxy, because the shell sets the client
    // id in the proxy's environment to its own pid.
    start.clientPid = "";  // set by the shell below
    // The shell starts the proxy in the background as its child and writes the child's pid to a
    // `.part` file, renamed once complete so the test never reads half a number. `exec sleep` then
    // keeps the shell's pid alive as the client.
    start.argvFront = {"sh", "-c",
                       "RAVEL_PROXY_CLIENT_PID=$$ \"$0\" \"$1\" & echo $! > " + pidFile + ".part; mv " +
                           pidFile + ".part " + pidFile + "; exec sleep 60"};
    auto client = Run(start);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(WaitFor([&] { return os::PathExists(pidFile); }));
    // An unreadable file gives 0, which the next assertion rejects.
    const pid_t proxyPid = std::stoi(os::ReadWholeFile(pidFile).value_or("0"));
    ASSERT_GT(proxyPid, 0);
    ASSERT_TRUE(WaitFor([&] { return FileState() && FileState()->following; }))
        << os::ReadWholeFile(state_ + "/proxy-nat6.state").value_or("");
    // The client recorded is the shell's pid, since `exec` kept it for `sleep`.
    EXPECT_EQ(FileState()->clientPid, client->Pid());

    kill(client->Pid(), SIGKILL);
    // `Wait` reports death by a signal as 128 plus the signal number.
    EXPECT_EQ(client->Wait(), 128 + SIGKILL);
    // Not our child: gone means no longer listed as a live process.
    EXPECT_TRUE(WaitFor([&] { return !os::ProcessStartTime(proxyPid).has_value(); }));
    ASSERT_TRUE(FileState().has_value());
    // The proxy records why it stopped: "client gone" here, as against "terminated" on `SIGTERM`.
    EXPECT_EQ(FileState()->ended, "client gone");
}

}  // namespace
}  // namespace ravel
