// Benchmark of the proxy client program: its idle memory and processor use, and the time it takes to
// follow a change of the mapping table. Runs the staged program as this process's child with private
// shared-memory names and a temporary state folder; no network traffic.
//
// proxy_bench [IDLE_SECONDS [CHANGES]]   (defaults 20 and 5)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "ipc/proxy_handover.h"
#include "ipc/share_mem.h"
#include "ipc/user_segments.h"
#include "modules/proxy/proxy_follower.h"
#include "platform/linux/files.h"
#include "platform/linux/process.h"

namespace {

using namespace ravel;
using Clock = std::chrono::steady_clock;

// Builds a mapping entry; whatever is not set stays zero from the value-initialisation, so an
// address cut to one byte short of its field keeps a terminating zero, and the 21 copied name
// characters carry no terminator of their own.
NatMapEntry Entry(int32_t channel, const std::string& address) {
    NatMapEntry e{};
    e.channel = channel;
    std::memcpy(e.address, address.data(), std::min(address.size(), sizeof e.address - 1));
    std::memcpy(e.name, "www.bench.example.org", 21);
    return e;
}

std::optional<os::ProcessHandle> StartProxy(const std::string& program, int intervalMs) {
    auto pipe = os::PipeWithContent(ProxySecret("0123456789abcdef0123456789abcdef"));
    if (!pipe) {
        return std::nullopt;
    }
    os::SpawnOptions options;
    // The pipe holding the secret is the one descriptor passed on, and the environment names
    // descriptor 3 for the secret and this process as the client pid.
    options.passFds = {pipe->Get()};
    options.extraEnv = {ProxyEnvEntry(kProxyEnvSecretFd, "3"), ProxyEnvEntry(kProxyEnvAccount, "bench"),
                        ProxyEnvEntry(kProxyEnvScope, std::to_string(kShareSession)),
                        ProxyEnvEntry(kProxyEnvClientPid, std::to_string(getpid())),
                        ProxyEnvEntry(kProxyEnvInterval, std::to_string(intervalMs))};
    return os::SpawnProcess({program, "bench"}, options);
}

// Milliseconds from a table change until the state file shows it (at most 30 s).
double FollowMs(CShareMemArray<NatMapEntry>& table, const std::string& statePath,
                const std::string& address) {
    const auto start = Clock::now();
    table.Write(0, Entry(4, address));
    // Polls every half millisecond for up to 30 s; a missing or unparsable state file counts as
    // not yet changed.
    while (Clock::now() - start < std::chrono::seconds(30)) {
        const auto state = proxy::ParseState(os::ReadWholeFile(statePath).value_or(""));
        if (state && !state->mappings.empty() && state->mappings[0].address == address) {
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1;
}

void Follow(CShareMemArray<NatMapEntry>& table, const std::string& program, const std::string& statePath,
            int intervalMs, int changes) {
    auto proxy = StartProxy(program, intervalMs);
    if (!proxy) {
        std::printf("cannot start %s\n", program.c_str());
        return;
    }
    // This first follow also covers the new child's start, so its time is not kept.
    FollowMs(table, statePath, "10.0.0.1");  // started and following
    std::vector<double> times;
    for (int i = 0; i < changes; ++i) {
        // Changes at a random point of the interval, as a re-parse would come.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7919) % std::max(intervalMs, 1)));
        times.push_back(FollowMs(table, statePath, "10.0.1." + std::to_string(i + 2)));
    }
    proxy->Terminate(2000);
    // After sorting, times[size/2] is the middle one for an odd count (index 2 of 5); a change not
    // followed within 30 s sorts first as -1.
    std::sort(times.begin(), times.end());
    std::printf("follow a change, interval %d ms: min %.1f ms, median %.1f ms, max %.1f ms (%d changes)\n",
                intervalMs, times.front(), times[times.size() / 2], times.back(), changes);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 and is clamped up to 1.
    const int idleSeconds =
        argc > 1 ? static_cast<int>(std::clamp(std::strtol(argv[1], nullptr, 10), 1L, 3600L)) : 20;
    const int changes =
        argc > 2 ? static_cast<int>(std::clamp(std::strtol(argv[2], nullptr, 10), 1L, 100L)) : 5;
    // mkdtemp replaces the six X's in place, so tmpl then names the created folder.
    char tmpl[] = "/tmp/ravel-proxy-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string state = tmpl;
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    // The pid in the prefix keeps the shared-memory names of two benches apart.
    setenv("RAVEL_SHM_PREFIX", ("ravelbench" + std::to_string(getpid())).c_str(), 1);
    setenv("RAVEL_SESSION_ID", "77", 1);
    const std::string program = PROXY_PROGRAM;  // the staged program of this build
    const std::string statePath = state + "/" + proxy::StateFileName("bench");
    {
        CShareMemArray<NatMapEntry> table(kShareSession, std::string(section::kNatMapInfo) + "bench",
                                          kNatMapCapacity);
        // Slot 0 holds a mapping before the proxy starts, so the idle proxy has one to follow.
        table.Write(0, Entry(4, "10.0.0.1"));

        auto proxy = StartProxy(program, kProxyDefaultIntervalMs);
        if (!proxy) {
            std::printf("cannot start %s\n", program.c_str());
            return 1;
        }
        // Lets the start settle, so that its CPU time stays outside the idle figure.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long cpuStart = ravel::bench::CpuMs(proxy->Pid());
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const long cpu = ravel::bench::CpuMs(proxy->Pid()) - cpuStart;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        // CPU milliseconds to seconds and a share of wall time: 30 ms over 20 s gives 0.030 s and
        // 0.15 %.
        const double cpuSeconds = static_cast<double>(cpu) / 1000.0;
        std::printf("idle proxy (interval %d ms) over %.1f s: RSS %ld KiB, CPU %.3f s (%.4f %%)\n",
                    kProxyDefaultIntervalMs, wall, ravel::bench::RssKiB(proxy->Pid()), cpuSeconds,
                    100.0 * cpuSeconds / wall);
        // The idle proxy ends before each follow run starts its own proxy with the same table and
        // state file.
        proxy->Terminate(2000);

        Follow(table, program, statePath, kProxyDefaultIntervalMs, changes);
        // The same measurement with a 100 ms interval.
        Follow(table, program, statePath, 100, changes);
    }
    std::filesystem::remove_all(state);
    return 0;
}
