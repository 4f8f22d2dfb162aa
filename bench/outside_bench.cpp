// Outside address detection in the test bed: how long one detection takes by the echo and by the web API's
// query (the echo dropped), how long the line classification takes, and how many packets the one-hop check
// sends per call (the client namespace's ICMP and UDP counters), within the echo's 60 s and at the re-check.
// Needs root and namespaces; run it inside scripts/in-netns.sh. Traffic stays in the bed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "engine/probe/network_nat.h"
#include "engine/probe/outside_address.h"
#include "engine/probe/ping.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

// The counters of /proc/net/snmp of the calling thread's namespace, as "Icmp:OutEchos" -> value.
std::map<std::string, long long> SnmpCounters() {
    // Reading through thread-self rather than self gives the namespace of the calling thread,
    // which inside bed.In is the client's.
    std::ifstream in("/proc/thread-self/net/snmp");
    std::map<std::string, long long> counters;
    std::string names;
    std::string values;
    // The file comes in line pairs: a header such as "Icmp: InMsgs OutMsgs" and a value line such
    // as "Icmp: 3 5". The shared prefix is read from both, giving "Icmp:InMsgs" = 3 and
    // "Icmp:OutMsgs" = 5.
    while (std::getline(in, names) && std::getline(in, values)) {
        std::istringstream n(names);
        std::istringstream v(values);
        std::string prefix;
        n >> prefix;
        v >> prefix;
        std::string name;
        long long value = 0;
        // Stops at the shorter of the two lines, so a value without a name is dropped.
        while (n >> name && v >> value) {
            counters[prefix + name] = value;
        }
    }
    return counters;
}

long long Packets(const std::map<std::string, long long>& before,
                  const std::map<std::string, long long>& after, const char* name) {
    // at() throws if either snapshot lacks the counter.
    return after.at(name) - before.at(name);
}

// Median of count runs of fn, in ms.
template <typename Fn>
double Median(int count, Fn fn) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // This is the middle element for an odd count; for 20 runs it is index 10, the upper of the
    // two middle values.
    return ms[ms.size() / 2];
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    // An empty reason means root and namespaces are available.
    if (!ravel::test::TestBed::NamespacesUnavailable().empty()) {
        std::fprintf(stderr, "outside_bench: needs root and network namespaces\n");
        return 1;
    }
    const std::string state = ravel::test::MakeTempDir("outside-bench");
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    ravel::test::TestBed bed;
    if (!bed.ok()) {
        std::fprintf(stderr, "outside_bench: %s\n", bed.error().c_str());
        return 1;
    }
    const std::string api1 = bed.Value("API1");
    ravel::CUtility::EnsureRegistryRoot();
    // Every free, paid, ping and probe host points at API1, so the login, the detection and the
    // probes all reach the bed's first server; the echo's second line goes to API2.
    for (const char* name : {"HostFreeCom", "HostFreeCn", "HostPaidCom", "HostPaidCn", "HostPing",
                             "HostProbe1", "HostProbe2", "HostProbe3", "HostProbe4"}) {
        ravel::CUtility::SetRegistryValue("", name, api1);
    }
    ravel::CUtility::SetRegistryValue("", "HostEchoSecondLine", bed.Value("API2"));
    ravel::CUtility::SetRegistryValue("", "IPEchoPage", "http://" + api1 + "/client_ipinfo.php");
    ravel::LoadServerMessageTexts();
    ravel::CUser& user = ravel::CUser::Instance();

    // Everything measured runs in the client namespace, so the snmp counters below are the
    // client's.
    bed.In("client", [&] {
        std::string message;
        // A failed login returns from the lambda and skips every measurement, while main still
        // returns 0.
        if (!user.Login("free1", "free1pass", message)) {
            std::printf("login failed: %s\n", message.c_str());
            return;
        }
        std::string address;
        int lanconn = 0;
        const double echo = Median(20, [&] {
            ravel::SetLanconn(1);
            ravel::GetMyOutIP(user, address, lanconn);
        });
        std::printf("detection by echo:            median %8.2f ms (n=20) -> %s\n", echo, address.c_str());
        // With the echo closed, detection must fall back to the web API query; timing it at two
        // echo waits shows how much of the result is the wait. The faults are removed afterwards.
        bed.Control("POST", "/faults", R"({"path": "echo", "mode": "close"})");
        for (const auto wait : {3000ms, 300ms}) {
            ravel::DetectionOptions options;
            options.echoWait = wait;
            const double http = Median(3, [&] { ravel::GetMyOutIP(user, address, lanconn, options); });
            std::printf("detection by HTTP, echo wait %4lld ms: median %8.2f ms (n=3) -> %s\n",
                        static_cast<long long>(wait.count()), http, address.c_str());
        }
        bed.Control("DELETE", "/faults");

        double construct = 0;
        {
            const auto start = std::chrono::steady_clock::now();
            ravel::CPing ping;
            construct = Ms(std::chrono::steady_clock::now() - start).count();
            std::printf("CPing construction (%s socket): %.2f ms, usable=%d\n", ping.SocketKindName(),
                        construct, ping.IsUsable());
            // Adapts CPing to the one-hop check's signature, turning Ping's bool into 1 or 0.
            const ravel::OneHopCheck oneHop = [&](std::string_view target) {
                return ping.Ping(std::string(target), 1) ? 1 : 0;
            };
            // A manual clock moves only by Advance, and the echo re-check time is reset, so the
            // earlier detections do not decide when the re-check falls.
            ravel::ManualClock clock;
            ravel::ResetEchoRecheckTime();
            const int calls = 10;
            auto before = SnmpCounters();
            for (int i = 0; i < calls; ++i) {
                ravel::CheckPublicNatIpStatusPing(user, oneHop, address, clock);
                clock.Advance(5s);  // the shortest check interval: 10 calls stay within the echo's 60 s
            }
            auto after = SnmpCounters();
            std::printf("one-hop check, %d calls within 60 s: ICMP out %lld in %lld, UDP out %lld in %lld\n",
                        calls, Packets(before, after, "Icmp:OutMsgs"), Packets(before, after, "Icmp:InMsgs"),
                        Packets(before, after, "Udp:OutDatagrams"),
                        Packets(before, after, "Udp:InDatagrams"));
            // After 50 s of advances, 61 s more puts the next call beyond the echo's 60 s, so its
            // counts include the re-check's packets.
            clock.Advance(61s);
            before = SnmpCounters();
            ravel::CheckPublicNatIpStatusPing(user, oneHop, address, clock);
            after = SnmpCounters();
            std::printf("one-hop check with the echo re-check: ICMP out %lld in %lld, UDP out %lld in %lld\n",
                        Packets(before, after, "Icmp:OutMsgs"), Packets(before, after, "Icmp:InMsgs"),
                        Packets(before, after, "Udp:OutDatagrams"),
                        Packets(before, after, "Udp:InDatagrams"));

            int result = -1;
            // Reuses the same CPing; the printed class is the one from the last of the three runs.
            const double line = Median(3, [&] { result = ravel::IsNetworkNAT(ping); });
            std::printf("line classification: median %8.2f ms (n=3), class %d\n", line, result);
        }
    });
    return 0;
}
