// A silent client's main job (ravelctl run) in the test bed, as a user runs it: start -> first accepted
// submission, change -> accepted submission over several outside-address changes, then the idle cost (CPU
// per minute and resident memory) while nothing changes.
//
//   run_bench [--direct] [--account A --password P] [--changes N] [--idle SECONDS] [--arena-max N]
//             [--tunnel ADDR] [--change-wait SECONDS] [--spread SECONDS] [--set NAME=VALUE]...
//
// --tunnel gives the client host the tunnel link with ADDR (a NAT account's VPN address, which is then
// what the first submission carries); --change-wait bounds the wait for each change's submission (a free
// account behind the router finds a change only at its echo re-check, up to two 60 s intervals);
// --spread waits a further 0 to SECONDS (fixed seed) before each change, so that changes do not fall at
// the same point of the worker's check interval every time; --arena-max sets MALLOC_ARENA_MAX for the client;
// --set stores an account setting before the client starts (e.g. --set ChangeCheckMethod=1).
// The idle figures add the scheduler's CPU time and context switches per thread and the memory by kind.
//
// Behind the NAT router (default) a change is found by the worker's check at its interval (10 s for the
// default account, rank 3); with --direct the client holds the outside address and the network watch wakes
// the worker at once. Needs root and namespaces; run it inside scripts/in-netns.sh. Traffic stays in the bed.
// At most about 3 minutes with the defaults (10 changes, 60 s idle).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "platform/linux/hive.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double WaitAccepted(const ravel::test::TestBed& bed, const std::string& address, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        if (const double at = bed.AcceptedAt(address); at > 0) {
            return at;
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// A decimal number at the start of text (0 when there is none).
long ToLong(const char* text) {
    return std::strtol(text, nullptr, 10);
}

// "NAME=VALUE" with a name before the '='.
bool IsSetting(const std::string& text) {
    const size_t equals = text.find('=');
    return equals != std::string::npos && equals > 0;
}

// The process id of the running "ravelctl run", found by its command line.
pid_t FindRun(const std::string& program) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.rfind(program + '\0' + "run" + '\0', 0) == 0) {
            return static_cast<pid_t>(ToLong(name.c_str()));
        }
    }
    return -1;
}

// One thread's scheduler figures: its name, time on the CPU in ns and context switches (its wakes).
struct ThreadFigures {
    std::string name;
    long long runNs = 0;
    long long switches = 0;
};

std::string FirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Every thread of pid by id, read from /proc/<pid>/task/*/{comm,schedstat,status}.
std::map<std::string, ThreadFigures> Threads(pid_t pid) {
    std::map<std::string, ThreadFigures> threads;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        ThreadFigures figures;
        figures.name = FirstLine(task.path() / "comm");
        figures.runNs = std::strtoll(FirstLine(task.path() / "schedstat").c_str(), nullptr, 10);
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("voluntary_ctxt_switches:") != std::string::npos) {
                figures.switches += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        threads[task.path().filename()] = figures;
    }
    return threads;
}

// The lines of path whose key (before the ':') is one of keys, as "key value" pairs.
std::string Fields(const std::string& path, const std::vector<std::string>& keys) {
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos ||
            std::find(keys.begin(), keys.end(), line.substr(0, colon)) == keys.end()) {
            continue;
        }
        text +=
            " " + line.substr(0, colon) + " " + std::to_string(ToLong(line.c_str() + colon + 1)) + " KiB,";
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

// On a failure: the end of every log file of the state folder.
void DumpLogs(const std::string& state) {
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
        if (entry.path().extension() != ".log") {
            continue;
        }
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        std::fprintf(stderr, "---- %s\n", entry.path().c_str());
        for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) {
            std::fprintf(stderr, "%s\n", lines[i].c_str());
        }
    }
}

void Summary(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1,
                               static_cast<size_t>(q * static_cast<double>(values.size())))];
    };
    std::printf("%s (n=%zu): p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms\n", what, values.size(),
                at(0.5), at(0.9), at(0.99), values.back());
}

}  // namespace

int main(int argc, char** argv) {
    bool direct = false;
    std::string account = "enterprise1";
    std::string password = "enterprise1pass";
    int changes = 10;
    int idle = 60;
    std::string arenaMax;
    std::string tunnel;
    int changeWait = 30;
    int spread = 0;
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--direct") {
            direct = true;
        } else if (arg == "--account" && hasValue) {
            account = argv[++i];
        } else if (arg == "--password" && hasValue) {
            password = argv[++i];
        } else if (arg == "--changes" && hasValue) {
            changes = static_cast<int>(std::clamp(ToLong(argv[++i]), 0L, 20L));
        } else if (arg == "--tunnel" && hasValue) {
            tunnel = argv[++i];
        } else if (arg == "--spread" && hasValue) {
            spread = static_cast<int>(std::clamp(ToLong(argv[++i]), 0L, 60L));
        } else if (arg == "--change-wait" && hasValue) {
            changeWait = static_cast<int>(std::clamp(ToLong(argv[++i]), 1L, 170L));
        } else if (arg == "--arena-max" && hasValue) {
            arenaMax = std::to_string(std::clamp(ToLong(argv[++i]), 1L, 64L));
        } else if (arg == "--set" && hasValue && IsSetting(argv[i + 1])) {
            const std::string setting = argv[++i];
            const size_t equals = setting.find('=');
            settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
        } else if (arg == "--idle" && hasValue) {
            idle = static_cast<int>(std::clamp(ToLong(argv[++i]), 0L, 180L));
        } else {
            std::fprintf(
                stderr,
                "usage: run_bench [--direct] [--account A --password P] [--changes N] [--idle S] "
                "[--arena-max N] [--tunnel ADDR] [--change-wait S] [--spread S] [--set NAME=VALUE]...\n");
            return 2;
        }
    }
    if (const std::string why = ravel::test::TestBed::NamespacesUnavailable(); !why.empty()) {
        std::fprintf(stderr, "run_bench: %s\n", why.c_str());
        return 2;
    }
    const std::string state = ravel::test::MakeTempDir("run-bench");
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    setenv("RAVEL_SHM_PREFIX", ("ravelbench" + std::to_string(getpid()) + "_").c_str(), 1);
    ravel::os::SetProgramDirOverride(ravel::test::StageDir());
    ravel::test::TestBed::Options options;
    options.direct = direct;
    ravel::test::TestBed bed(options);
    if (!bed.ok()) {
        std::fprintf(stderr, "run_bench: %s\n", bed.error().c_str());
        return 1;
    }
    // A NAT account's VPN module follows the bed's tunnel link: its address is what gets published.
    if (!tunnel.empty() && (!bed.Tunnel(true) || !bed.SetTunnelAddress(tunnel))) {
        std::fprintf(stderr, "run_bench: cannot make the tunnel link\n");
        return 1;
    }
    ravel::CUtility::EnsureRegistryRoot();
    for (const auto& [name, key] :
         {std::pair{"HostFreeCom", "API1"}, std::pair{"HostFreeCn", "API2"}, std::pair{"HostPaidCom", "API1"},
          std::pair{"HostPaidCn", "API2"}, std::pair{"HostProbe1", "API1"}, std::pair{"HostProbe2", "API1"},
          std::pair{"HostProbe3", "API1"}, std::pair{"HostProbe4", "API1"}}) {
        ravel::CUtility::SetRegistryValue("", name, bed.Value(key));
    }
    // The VPN module follows the link named here: the bed's tunnel link.
    if (!tunnel.empty() &&
        !ravel::os::HiveWrite(ravel::CUtility::GetRegistryRoot() + "\\" + ravel::reg::kVpnClientKey,
                              "LinkName", "Ravel")) {
        std::fprintf(stderr, "run_bench: cannot name the tunnel link\n");
        return 1;
    }
    for (const auto& [name, value] : settings) {
        ravel::CUtility::SetRegistryValue(account, name, value);
    }
    const std::string program = ravel::test::StageDir() + "/ravelctl";
    const std::string passwordFile = state + "/bench-password";
    std::ofstream(passwordFile) << password << "\n";
    const int seconds = 30 + changes * (changeWait + 2) + idle + 30;
    const double started = WallNow();
    auto run = bed.Spawn(
        "client",
        {"/bin/sh", "-c", "exec \"$0\" run --user \"$1\" --password-stdin --silent --seconds \"$2\" < \"$3\"",
         program, account, std::to_string(seconds), passwordFile},
        arenaMax.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{"MALLOC_ARENA_MAX=" + arenaMax},
        "/dev/null");
    const double first = WaitAccepted(bed, tunnel.empty() ? bed.Value("OUTSIDE") : tunnel, 30s);
    if (first == 0) {
        std::fprintf(stderr, "run_bench: no first submission within 30 s\n");
        return 1;
    }
    std::printf("mode %s, account %s\n", direct ? "direct" : "behind NAT", account.c_str());
    std::printf("start -> first submission: %.0f ms\n", (first - started) * 1000);

    // The run stays within 3 minutes: the changes get what the idle time leaves of them.
    const auto changesEnd = Clock::now() + std::chrono::seconds(170 - idle);
    std::vector<double> delays;
    std::vector<double> bedTimes;  // how long the bed's own change command took (part of each delay)
    std::mt19937 random(12345);
    for (int i = 0; i < changes; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(changesEnd - Clock::now());
        if (left < std::chrono::seconds(changeWait + spread) + 1s) {
            std::printf("time budget used up after %d changes\n", i);
            break;
        }
        std::this_thread::sleep_for(1s);
        if (spread > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % (spread * 1000 + 1)));
        }
        const std::string address = "203.0.113." + std::to_string(100 + i);
        const double changed = WallNow();
        if (!bed.SetOutsideAddress(address)) {
            std::fprintf(stderr, "run_bench: cannot change the outside address\n");
            return 1;
        }
        bedTimes.push_back((WallNow() - changed) * 1000);
        const double at = WaitAccepted(bed, address, std::chrono::seconds(changeWait));
        if (at == 0) {
            std::fprintf(stderr, "run_bench: %s not submitted within %d s\n", address.c_str(), changeWait);
            DumpLogs(state);
            return 1;
        }
        delays.push_back((at - changed) * 1000);
    }
    Summary("change -> submission", delays);
    Summary("  of which the bed's change command", bedTimes);
    for (const double delay : delays) {
        std::printf("  change -> submission sample: %.0f ms\n", delay);
    }

    const pid_t pid = FindRun(program);
    if (pid > 0 && idle > 0) {
        // The client's start is over: its receiving loop polls for its first 2 s whatever it finds.
        std::this_thread::sleep_for(3s);
        const long cpu0 = ravel::bench::CpuMs(pid);
        const auto threads0 = Threads(pid);
        std::this_thread::sleep_for(std::chrono::seconds(idle));
        const long cpu1 = ravel::bench::CpuMs(pid);
        const auto threads1 = Threads(pid);
        std::printf("idle over %d s: CPU %.1f ms per minute, resident memory %ld KiB\n", idle,
                    static_cast<double>(cpu1 - cpu0) * 60.0 / idle, ravel::bench::RssKiB(pid));
        // The scheduler's figures (ns, not clock ticks) per thread that lived through the whole idle time.
        double totalMs = 0;
        for (const auto& [id, after] : threads1) {
            const auto before = threads0.find(id);
            if (before == threads0.end()) {
                continue;
            }
            const double ms = static_cast<double>(after.runNs - before->second.runNs) / 1e6 * 60.0 / idle;
            totalMs += ms;
            std::printf("  thread %-16s %6.2f ms per minute, %5.1f wakes per minute\n", after.name.c_str(),
                        ms, static_cast<double>(after.switches - before->second.switches) * 60.0 / idle);
        }
        std::printf("  threads together: %.2f ms per minute\n", totalMs);
        const std::string proc = "/proc/" + std::to_string(pid);
        std::printf("  memory:%s;%s\n", Fields(proc + "/status", {"RssAnon", "RssFile", "RssShmem"}).c_str(),
                    Fields(proc + "/smaps_rollup", {"Pss", "Private_Clean", "Private_Dirty"}).c_str());
    }
    run.Stop();
    return 0;
}
