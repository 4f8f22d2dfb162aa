// RavelService figures with a stand-in client (two accounts): the time from a killed client to its new
// client, the service's resident memory while idle, and the stop time with clients that end on SIGTERM and
// with one that ignores it. Runs the staged program from a private program folder; about 20 s.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "platform/linux/process.h"
#include "platform/utility.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Polls ready every millisecond until it returns true; ready is tried before the deadline is
// checked, so a condition already met succeeds at once, and one met just after the limit is still
// seen once.
template <typename F>
bool WaitFor(F ready, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/ravel-service-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string root = tmpl;
    const std::string state = root + "/state";
    const std::string prog = root + "/prog";
    fs::create_directories(state);
    fs::create_directories(prog);
    // mkdtemp makes the folder for its owner only; root and prog are opened to reading and search
    // by everyone.
    fs::permissions(root, fs::perms(0755));
    fs::permissions(prog, fs::perms(0755));
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    setenv("RAVEL_SHM_PREFIX", ("ravelsvcbench" + std::to_string(getpid())).c_str(), 1);
    setenv("RAVEL_SESSION_ID", "77", 1);
    setenv("RAVEL_SERVICE_MANAGER", "file", 1);
    // A client that ran 1 s counts as a long run: its end restarts it at once (the pidfd path).
    setenv("RAVEL_SERVICE_TIMINGS", "quick=1000", 1);
    fs::copy_file(std::string(RAVEL_STAGE_DIR) + "/RavelService", prog + "/RavelService");
    fs::copy_file(std::string(RAVEL_STAGE_DIR) + "/Language.ini", prog + "/Language.ini");
    fs::copy_file(BENCH_CLIENT, prog + "/pelorinDDNS");
    // Two accounts, alice and bob, so the service runs two clients.
    ravel::CUtility::SetRegistryValue("", ravel::reg::kServiceUserList, "alice,bob,");

    auto run = [&](bool aliceIgnoresTerm) {
        // Rewritten before each service start: empty for the first run, "ignore-term" for the
        // second.
        std::ofstream(state + "/standin.alice") << (aliceIgnoresTerm ? "ignore-term" : "");
        auto service = ravel::os::SpawnProcess({prog + "/RavelService", "-debug"}, false);
        if (!service) {
            std::fprintf(stderr, "cannot start RavelService\n");
            std::exit(1);
        }
        return service;
    };

    // Restarts: ten kills of slot 0's client, each after it ran a little over a second.
    auto service = run(false);
    std::optional<ravel::ServiceSlotSections> slot;
    if (!WaitFor(
            [&] {
                // The slot 0 sections are reopened on every poll until their ProcessID shows a
                // client pid.
                slot.emplace(0, ravel::SectionOpen::kExistingOnly);
                return slot->processID.ReadInt() > 0;
            },
            5s)) {
        std::fprintf(stderr, "no client started\n");
        return 1;
    }
    std::vector<double> restart;
    for (int i = 0; i < 10; ++i) {
        // A little over the 1000 ms set in RAVEL_SERVICE_TIMINGS, so each kill ends a run that
        // counts as long.
        std::this_thread::sleep_for(1100ms);
        const int pid = slot->processID.ReadInt();
        const auto start = Clock::now();
        // SIGKILL cannot be caught, so the client ends without any handling of its own.
        kill(pid, SIGKILL);
        if (!WaitFor(
                [&] {
                    const int now = slot->processID.ReadInt();
                    // Waits for a pid that is non-zero and differs from the killed one; the time
                    // runs from just before the kill.
                    return now > 0 && now != pid;
                },
                10s)) {
            std::fprintf(stderr, "no restart\n");
            return 1;
        }
        restart.push_back(Ms(Clock::now() - start));
    }
    std::sort(restart.begin(), restart.end());
    // With ten sorted samples, index 5 is the upper of the two middle ones.
    std::printf("killed client -> new client in ProcessID: median %.2f ms, max %.2f ms (10 kills)\n",
                restart[5], restart.back());
    // Two seconds for the restarted clients to settle before the RSS is read.
    std::this_thread::sleep_for(2s);
    std::printf("service RSS idle with two clients: %ld kB\n", ravel::bench::RssKiB(service->Pid()));

    auto start = Clock::now();
    // The stop time runs from the end request until the service process has exited.
    service->RequestEnd();
    service->Wait();
    std::printf("stop, clients ending on SIGTERM: %.1f ms\n", Ms(Clock::now() - start));

    // Drops the old service's sections before the second service starts; the wait below reopens
    // them.
    slot.reset();
    service = run(true);
    if (!WaitFor(
            [&] {
                slot.emplace(0, ravel::SectionOpen::kExistingOnly);
                return slot->processID.ReadInt() > 0;
            },
            5s)) {
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    start = Clock::now();
    service->RequestEnd();
    service->Wait();
    std::printf("stop, one client ignoring SIGTERM: %.1f ms (grace 5000 ms)\n", Ms(Clock::now() - start));
    int left = 0;
    for (const auto& p : ravel::os::ListProcesses()) {
        left += p.path == prog + "/pelorinDDNS" ? 1 : 0;
    }
    std::printf("clients left after the stops: %d\n", left);
    fs::remove_all(root);
    return 0;
}
