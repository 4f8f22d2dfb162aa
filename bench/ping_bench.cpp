// CPing in the test bed: how long construction (the router test) takes with each socket kind, with an
// ordinary router, an intercepting one and a router whose reports are lost; and which socket a desktop user
// gets. Needs root and namespaces; run it inside scripts/in-netns.sh. Traffic stays in the bed.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/probe/ping.h"
#include "platform/linux/icmp_echo.h"
#include "platform/utility.h"
#include "tests/support/net_probe.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace {

using ravel::CPing;
using ravel::PingSocket;

// Milliseconds of count constructions: median and maximum; usable is the last object's flag.
void Measure(const ravel::test::TestBed& bed, PingSocket socket, int count, const char* what) {
    std::vector<double> ms;
    bool usable = false;
    bed.In("client", [&] {
        for (int i = 0; i < count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            CPing ping(socket);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            usable = ping.IsUsable();
        }
    });
    for (size_t i = 0; i < ms.size(); ++i) {
        if (ms[i] > 500) {
            std::printf("  construction %zu took %.2f ms (an echo went unanswered)\n", i, ms[i]);
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-9s %-34s n=%-3d median %8.2f ms  max %8.2f ms  usable=%d\n",
                socket == PingSocket::Raw ? "raw" : "datagram", what, count, ms[ms.size() / 2], ms.back(),
                usable);
}

// The socket kinds a process of user 65534 (group 65534) may open in the client namespace: the helper
// thread alone changes its credentials (the raw system calls, not the process-wide library calls).
void UnprivilegedKinds(const ravel::test::TestBed& bed, const char* what) {
    std::string raw;
    std::string datagram;
    ravel::test::RunInNetns(bed.Value("NS_CLIENT"), [&] {
        if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
            raw = datagram = "could not drop privileges";
            return;
        }
        std::string why;
        raw = ravel::os::CanOpenEchoSocket(ravel::os::EchoSocketKind::Raw, why) ? "yes" : why;
        datagram = ravel::os::CanOpenEchoSocket(ravel::os::EchoSocketKind::Datagram, why) ? "yes" : why;
    });
    std::printf("desktop user, %s: raw %s; datagram %s\n", what, raw.c_str(), datagram.c_str());
}

}  // namespace

int main() {
    if (!ravel::test::TestBed::NamespacesUnavailable().empty()) {
        std::fprintf(stderr, "ping_bench: needs root and network namespaces\n");
        return 1;
    }
    const std::string state = ravel::test::MakeTempDir("ping-bench");
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    ravel::test::TestBed::Options options;
    options.carriers = {"100.65.0.1", "100.65.0.2"};
    ravel::test::TestBed bed(options);
    if (!bed.ok()) {
        std::fprintf(stderr, "ping_bench: %s\n", bed.error().c_str());
        return 1;
    }
    ravel::CUtility::EnsureRegistryRoot();
    const std::vector<std::string> probes = {bed.Value("API1"), bed.Value("API2"), bed.Value("DNS"),
                                             bed.Value("API1")};
    for (size_t i = 0; i < probes.size(); ++i) {
        ravel::CUtility::SetRegistryValue("", "HostProbe" + std::to_string(i + 1), probes[i]);
    }
    CPing automatic;  // outside the bed: which kind root gets
    std::printf("root: socket %s\n", automatic.SocketKindName());
    UnprivilegedKinds(bed, "ping_group_range closed (a new namespace)");
    bed.AllowDatagramPing("client");
    UnprivilegedKinds(bed, "ping_group_range open");

    for (const PingSocket socket : {PingSocket::Raw, PingSocket::Datagram}) {
        Measure(bed, socket, 50, "ordinary router");
    }
    bed.SetIcmpIntercept(true);
    for (const PingSocket socket : {PingSocket::Raw, PingSocket::Datagram}) {
        Measure(bed, socket, 50, "intercepting router");
    }
    bed.SetIcmpIntercept(false);
    // The router's reports lost: each of the four echoes waits its whole second.
    std::string out;
    ravel::test::RunCommand({"/bin/bash", ravel::test::TestBed::Script(), "exec", bed.Value("BED"), "router",
                             "--", "/usr/sbin/nft", "-f", "-"},
                            &out, {},
                            "table ip quiet {\n chain out {\n  type filter hook output priority 0;\n"
                            "  icmp type time-exceeded drop\n }\n}\n");
    for (const PingSocket socket : {PingSocket::Raw, PingSocket::Datagram}) {
        Measure(bed, socket, 2, "router reports lost");
    }
    return 0;
}
