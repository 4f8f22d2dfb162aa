// The network test bed for one test.
#include "tests/support/testbed.h"

#include <json/json.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/test_env.h"

extern char** environ;

namespace ravel::test {
namespace {

// The same mapping as RunCommand's result: an exit gives its status, and a signal gives 128 plus
// the signal number.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This process's environment with the entries of extra ("NAME=value") in place of those of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    // An entry without '=' has npos + 1 = 0 as its cut, so its prefix is empty; any non-empty
    // extra matches that and drops it. For "PATH=/bin", the prefix "PATH=" is dropped when extra
    // holds "PATH=/x".
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string prefix = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) {
            replaced = replaced || x.compare(0, prefix.size(), prefix) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

// A moved-from or never-started object has pid_ -1 and does nothing. Otherwise the group is
// killed, then the program itself in case it left the group, and the blocking waitpid keeps a
// zombie from outliving the object.
SpawnedProcess::~SpawnedProcess() {
    if (ok() && !reaped()) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The source is left with pid -1 and no exit code, so its destructor kills nothing.
SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exitCode_(std::exchange(other.exitCode_, std::nullopt)) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
    // Without this check, old would take this object's own pid, and the exchanges would then leave
    // the object empty.
    if (this != &other) {
        SpawnedProcess old(std::move(*this));  // killed and reaped at the end of this block
        pid_ = std::exchange(other.pid_, -1);
        exitCode_ = std::exchange(other.exitCode_, std::nullopt);
    }
    return *this;
}

// Polls waitpid with WNOHANG every 10 ms, where 0 means still running. EINTR just polls again; any
// other error, such as ECHILD, caches -1 so later calls return it at once. A timeout of 0 checks
// exactly once.
std::optional<int> SpawnedProcess::Wait(int timeoutMs) {
    if (!ok() || reaped()) {
        return exitCode_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitCode_ = ExitCode(status);
            return exitCode_;
        }
        if (r < 0 && errno != EINTR) {
            exitCode_ = -1;  // not our child any more: someone else reaped it
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The second kill is tried only when the group kill fails. A true result means a signal was
// delivered, not that the program acted on it.
bool SpawnedProcess::Signal(int sig) const {
    if (!ok() || reaped()) {
        return false;
    }
    // The group reaches what the program started as well; the program itself, should it have left it.
    return kill(-pid_, sig) == 0 || kill(pid_, sig) == 0;
}

// A program ended by the default SIGTERM action returns 143 (128 + 15). Only after graceMs without
// an exit does SIGKILL follow; a waitpid failure other than EINTR then records -1.
int SpawnedProcess::Stop(int graceMs) {
    if (!ok()) {
        return -1;
    }
    if (reaped()) {
        return *exitCode_;
    }
    Signal(SIGTERM);
    if (const auto code = Wait(graceMs)) {
        return *code;
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    pid_t r = -1;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    exitCode_ = r == pid_ ? ExitCode(status) : -1;
    return *exitCode_;
}

std::string TestBed::Script() {
    // RAVEL_TEST_SOURCE_DIR is a compile-time definition, so the script is taken from the source
    // tree, not the staging folder.
    return std::string(RAVEL_TEST_SOURCE_DIR) + "/tools/testbed/testbed.sh";
}

// Checks run from cheapest to costliest, and the first failure's reason is returned. The final
// check makes and deletes a real namespace named after the pid, e.g. rvbp4242; the result of the
// delete is not checked.
std::string TestBed::NamespacesUnavailable() {
    if (geteuid() != 0) {
        return "not root (namespaces, veth links and nftables need root)";
    }
    if (access("/usr/sbin/nft", X_OK) != 0) {
        return "nft (package nftables) is not installed";
    }
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) {
        return "dnsmasq (package dnsmasq-base) is not installed";
    }
    const std::string probe = "rvbp" + std::to_string(getpid());
    std::string out;
    if (RunCommand({"/usr/sbin/ip", "netns", "add", probe}, &out) != 0) {
        return "ip netns add failed: " + out;
    }
    RunCommand({"/usr/sbin/ip", "netns", "del", probe});
    return {};
}

TestBed::TestBed(const Options& options) {
    static std::atomic<int> counter{0};
    std::ostringstream name;
    // The pid is written in hex and the counter in decimal: pid 4242 (0x1092) gives t1092n0, then
    // t1092n1 for the next bed in the same process.
    name << "t" << std::hex << getpid() << "n" << std::dec << counter++;
    std::vector<std::string> args = {"/bin/bash",
                                     Script(),
                                     "up",
                                     "--name",
                                     name.str(),
                                     "--owner",
                                     std::to_string(getpid()),
                                     "--refsvc",
                                     StageDir() + "/refsvc"};
    if (options.loopback) {
        args.emplace_back("--loopback");
    }
    if (options.direct) {
        args.emplace_back("--direct");
    }
    if (!options.outside.empty()) {
        args.insert(args.end(), {"--outside", options.outside});
    }
    if (!options.accounts.empty()) {
        args.insert(args.end(), {"--accounts", options.accounts});
    }
    // Carriers are passed as one comma-joined argument: {"a", "b"} gives --carrier a,b.
    if (!options.carriers.empty()) {
        std::string list;
        for (const auto& hop : options.carriers) {
            list += (list.empty() ? "" : ",") + hop;
        }
        args.insert(args.end(), {"--carrier", list});
    }
    std::string out;
    const int rc = RunCommand(args, &out);
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    // Only lines of the form KEY=value with a key of capitals, digits and '_' are kept.
    // find_first_not_of equals eq only when every character before '=' is in the set, so "ip: x=1"
    // and "=x" are ignored. A later duplicate key overwrites an earlier one.
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0 &&
            line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == eq) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // On failure values_ stays empty, so ok() is false and the destructor sends no "down".
    if (rc != 0 || values.count("BED") == 0) {
        error_ = "testbed.sh up failed (" + std::to_string(rc) + "): " + out;
        return;
    }
    values_ = std::move(values);
}

TestBed::~TestBed() {
    if (ok()) {
        RunCommand({"/bin/bash", Script(), "down", Value("BED")});
    }
}

std::string TestBed::Value(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

// The cached OUTSIDE value follows the change. In a direct bed the client host holds the outside
// address, so CLIENT_ADDR changes with it.
bool TestBed::SetOutsideAddress(const std::string& addr) {
    std::string out;
    if (RunCommand({"/bin/bash", Script(), "set-outside-address", Value("BED"), addr}, &out) != 0) {
        ADD_FAILURE() << "set-outside-address: " << out;
        return false;
    }
    values_["OUTSIDE"] = addr;
    if (Value("DIRECT") == "1") {
        values_["CLIENT_ADDR"] = addr;
    }
    return true;
}

// This method and the three after it run one script subcommand each, turning a non-zero exit into
// a test failure that carries the script's output.
bool TestBed::SetIcmpIntercept(bool on) {
    std::string out;
    if (RunCommand({"/bin/bash", Script(), "set-icmp-intercept", Value("BED"), on ? "on" : "off"}, &out) !=
        0) {
        ADD_FAILURE() << "set-icmp-intercept: " << out;
        return false;
    }
    return true;
}

bool TestBed::Tunnel(bool up, const std::string& link) {
    std::string out;
    if (RunCommand({"/bin/bash", Script(), "tunnel", Value("BED"), up ? "up" : "down", "--link", link},
                   &out) != 0) {
        ADD_FAILURE() << "tunnel: " << out;
        return false;
    }
    return true;
}

bool TestBed::SetTunnelAddress(const std::string& addr, const std::string& link) {
    std::string out;
    if (RunCommand({"/bin/bash", Script(), "tunnel", Value("BED"), "address", addr, "--link", link}, &out) !=
        0) {
        ADD_FAILURE() << "tunnel address: " << out;
        return false;
    }
    return true;
}

bool TestBed::AllowDatagramPing(const std::string& where) {
    std::string out;
    // The range 0 to 2147483647 covers every group id, so any process in that namespace may open
    // an ICMP datagram socket.
    if (RunCommand({"/bin/bash", Script(), "exec", Value("BED"), where, "--", "/usr/sbin/sysctl", "-q", "-w",
                    "net.ipv4.ping_group_range=0 2147483647"},
                   &out) != 0) {
        ADD_FAILURE() << "ping_group_range: " << out;
        return false;
    }
    return true;
}

HttpReply TestBed::Control(const std::string& method, const std::string& path,
                           const std::string& body) const {
    // The request goes to the address held in the bed's CONTROL value.
    return HttpRequest(Value("CONTROL"), method, path, body, 10000);
}

// In any mode other than netns, fn runs in this process and true is returned. Any where other than
// "client" or "public" selects the router namespace.
bool TestBed::In(const std::string& where, const std::function<void()>& fn) const {
    if (Value("MODE") != "netns") {
        fn();
        return true;
    }
    const std::string ns = where == "client"   ? Value("NS_CLIENT")
                           : where == "public" ? Value("NS_PUBLIC")
                                               : Value("NS_ROUTER");
    return RunInNetns(ns, fn);
}

SpawnedProcess TestBed::Spawn(const std::string& where, const std::vector<std::string>& argv,
                              const std::vector<std::string>& extraEnv, const std::string& outputPath) const {
    if (!ok()) {
        ADD_FAILURE() << "Spawn: the bed is not up: " << error_;
        return {};
    }
    // Unlike In, Spawn accepts only the three names and refuses an empty argv before anything is
    // started.
    if ((where != "client" && where != "public" && where != "router") || argv.empty()) {
        ADD_FAILURE() << "Spawn: a program and \"client\", \"public\" or \"router\", not \"" << where << "\"";
        return {};
    }
    // The script enters the namespace and execs the program, which so keeps the process id it starts with.
    std::vector<std::string> args = {"/bin/bash", Script(), "exec", Value("BED"), where, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<std::string> env = EnvironmentWith(extraEnv);
    std::vector<char*> cargs;
    for (auto& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env) {
        cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!outputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // A process group of its own (so that its children end with it), no blocked signals, default handlers.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Process group 0 makes the child lead a group whose id is its own pid, which is what
    // kill(-pid_) in SpawnedProcess relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure as its return value, not through errno, hence strerror(rc).
    if (rc != 0) {
        ADD_FAILURE() << "Spawn: cannot start " << args[0] << ": " << std::strerror(rc);
        return {};
    }
    return SpawnedProcess(pid);
}

std::vector<TestBed::Submission> TestBed::AcceptedSubmissions() const {
    Json::Value log;
    std::istringstream in(Control("GET", "/log").body);
    Json::CharReaderBuilder builder;
    std::string errors;
    std::vector<Submission> accepted;
    if (!Json::parseFromStream(builder, in, &log, &errors)) {
        ADD_FAILURE() << "refsvc's request log: " << errors;
        return accepted;
    }
    for (const auto& entry : log["entries"]) {
        if (entry["path"].asString() != "client_saveDomainList.php" || entry["reply"].asString() != "00") {
            continue;
        }
        const std::string body = entry["body"].asString();
        const size_t at = body.find("&domain=");
        const size_t end = body.find("&sid=");
        if (at == std::string::npos) {
            continue;
        }
        accepted.push_back({body.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8),
                            entry["time"].asDouble()});
    }
    return accepted;
}

double TestBed::AcceptedAt(const std::string& address) const {
    for (const auto& submission : AcceptedSubmissions()) {
        if (submission.domain.find("," + address + ",") != std::string::npos) {
            return submission.time;
        }
    }
    return 0;
}

}  // namespace ravel::test
