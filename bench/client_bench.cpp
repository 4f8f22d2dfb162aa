// The client program pelorinDDNS in the test bed, started as the service starts it ("<account> -silent",
// the password in the service's password section):
//
//   client_bench start [--account A] [--runs N]   start -> first accepted submission and SIGTERM -> exit,
//                                                 median over N runs (default 10)
//   client_bench idle [--account A] [--seconds S] resident memory after 2 minutes and CPU per minute over S
//                                                 seconds (default 170) after the first submission
//
// The default account is enterprise1 (rank 3); free1 is rank 0. Needs root and namespaces; run it inside
// scripts/in-netns.sh. Traffic stays in the bed. Each run takes at most 3 minutes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "ipc/user_segments.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long ToLong(const char* text) {
    return std::strtol(text, nullptr, 10);
}

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// refsvc's time of the first accepted submission after since that carries address; 0 when none came
// within bound.
double WaitAccepted(const ravel::test::TestBed& bed, const std::string& address, double since,
                    std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        for (const auto& submission : bed.AcceptedSubmissions()) {
            if (submission.time >= since &&
                submission.domain.find("," + address + ",") != std::string::npos) {
                return submission.time;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Ends the program with SIGTERM; the milliseconds until it ended (negative when it did not in 10 s).
double Terminate(ravel::test::SpawnedProcess& client, int& code) {
    const auto at = Clock::now();
    (void)client.Signal(SIGTERM);
    const auto ended = client.Wait(10000);
    if (!ended) {
        client.Stop(0);
        return -1;
    }
    code = *ended;
    return std::chrono::duration<double, std::milli>(Clock::now() - at).count();
}

int Usage() {
    std::fprintf(stderr, "usage: client_bench start|idle [--account A] [--runs N] [--seconds S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string mode = argv[1];
    std::string account = "enterprise1";
    int runs = 10;
    int seconds = 170;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--account" && hasValue) {
            account = argv[++i];
        } else if (arg == "--runs" && hasValue) {
            runs = static_cast<int>(std::clamp(ToLong(argv[++i]), 1L, 20L));
        } else if (arg == "--seconds" && hasValue) {
            seconds = static_cast<int>(std::clamp(ToLong(argv[++i]), 130L, 170L));
        } else {
            return Usage();
        }
    }
    if (mode != "start" && mode != "idle") {
        return Usage();
    }
    if (const std::string why = ravel::test::TestBed::NamespacesUnavailable(); !why.empty()) {
        std::fprintf(stderr, "client_bench: %s\n", why.c_str());
        return 2;
    }
    const std::string state = ravel::test::MakeTempDir("client-bench");
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    setenv("RAVEL_SHM_PREFIX", ("ravelbench" + std::to_string(getpid()) + "_").c_str(), 1);
    ravel::os::SetProgramDirOverride(ravel::test::StageDir());
    ravel::test::TestBed bed;
    if (!bed.ok()) {
        std::fprintf(stderr, "client_bench: %s\n", bed.error().c_str());
        return 1;
    }
    ravel::CUtility::EnsureRegistryRoot();
    for (const auto& [name, key] :
         {std::pair{"HostFreeCom", "API1"}, std::pair{"HostFreeCn", "API2"}, std::pair{"HostPaidCom", "API1"},
          std::pair{"HostPaidCn", "API2"}, std::pair{"HostAltLine", "API1"},
          std::pair{"HostNatServer", "API1"}, std::pair{"HostYunServer", "API1"},
          std::pair{"HostEchoSecondLine", "API2"}, std::pair{"HostPing", "API1"},
          std::pair{"HostWebCom", "API1"}, std::pair{"HostWebCn", "API1"}, std::pair{"HostProbe1", "API1"},
          std::pair{"HostProbe2", "API1"}, std::pair{"HostProbe3", "API1"},
          std::pair{"HostProbe4", "API1"}}) {
        ravel::CUtility::SetRegistryValue("", name, bed.Value(key));
    }
    ravel::CUtility::SetRegistryValue("", "IPEchoPage",
                                      "http://" + bed.Value("API1") + ":5353/client_ipinfo.php");
    // The service's password section of the account, held for the whole run as the service holds it.
    const auto password = ravel::OpenServiceAccountPassword(account);
    if (!password->WriteText(account + "pass")) {
        std::fprintf(stderr, "client_bench: cannot write the service's password section\n");
        return 1;
    }
    const std::string program = ravel::test::StageDir() + "/pelorinDDNS";
    const std::string outside = bed.Value("OUTSIDE");
    std::printf("account %s, %s\n", account.c_str(), mode.c_str());

    if (mode == "start") {
        std::vector<double> firsts;
        std::vector<double> exits;
        const auto budget = Clock::now() + 170s;
        for (int i = 0; i < runs && Clock::now() < budget; ++i) {
            // A new submission each run: the service's record holds another address first.
            const std::string address = "203.0.113." + std::to_string(120 + i);
            if (!bed.SetOutsideAddress(address)) {
                std::fprintf(stderr, "client_bench: cannot change the outside address\n");
                return 1;
            }
            const double started = WallNow();
            auto client = bed.Spawn("client", {program, account, "-silent"}, {}, "/dev/null");
            const double first = WaitAccepted(bed, address, started, 60s);
            if (first == 0) {
                std::fprintf(stderr, "client_bench: run %d: no first submission within 60 s\n", i);
                client.Stop(0);
                return 1;
            }
            int code = -1;
            const double exit = Terminate(client, code);
            firsts.push_back((first - started) * 1000);
            exits.push_back(exit);
            std::printf("run %d: start -> first submission %.0f ms, SIGTERM -> exit %.0f ms (code %d)\n", i,
                        firsts.back(), exit, code);
        }
        std::printf("start -> first submission: median %.0f ms over %zu runs\n", Median(firsts),
                    firsts.size());
        std::printf("SIGTERM -> exit: median %.0f ms over %zu runs\n", Median(exits), exits.size());
        return 0;
    }

    const double started = WallNow();
    auto client = bed.Spawn("client", {program, account, "-silent"}, {}, "/dev/null");
    if (WaitAccepted(bed, outside, started, 60s) == 0) {
        std::fprintf(stderr, "client_bench: no first submission within 60 s\n");
        return 1;
    }
    const pid_t pid = client.pid();
    const auto from = Clock::now();
    const long cpu0 = ravel::bench::CpuMs(pid);
    std::this_thread::sleep_until(from + 120s);
    const long rss = ravel::bench::RssKiB(pid);
    std::this_thread::sleep_until(from + std::chrono::seconds(seconds));
    const long cpu1 = ravel::bench::CpuMs(pid);
    int code = -1;
    const double exit = Terminate(client, code);
    std::printf("resident memory after 2 min: %ld KiB\n", rss);
    std::printf("CPU over %d s: %.1f ms per minute\n", seconds,
                static_cast<double>(cpu1 - cpu0) * 60.0 / seconds);
    std::printf("SIGTERM -> exit: %.0f ms (code %d)\n", exit, code);
    return 0;
}
