// Measures name resolution: an answer from the name cache, and a live lookup against a name server on
// loopback. Run inside the private namespace: bash scripts/in-netns.sh <build>/bench/name_resolution_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/probe/name_cache.h"
#include "engine/probe/name_resolution.h"
#include "tests/engine/probe/scripted_dns.h"

namespace {

using Clock = std::chrono::steady_clock;

// Latency figures of one measured run, in microseconds.
struct Stats {
    double median = 0;
    double p90 = 0;
    double max = 0;
};

// Takes the vector by value and sorts it; with 200 samples the median is element 100 and p90 is
// element 180. It needs at least one sample, which the minimum of 10 rounds ensures.
Stats Summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back()};
}

// Passes the round index to body so each round can use its own name.
template <typename F>
Stats Measure(int rounds, F&& body) {
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        body(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return Summarise(micros);
}

void Print(const char* what, const Stats& s) {
    std::printf("%-44s median %8.1f us   p90 %8.1f us   max %8.1f us\n", what, s.median, s.p90, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    // Rounds default to 200 and never fall below 10; a non-numeric argument parses as 0 and
    // becomes 10.
    const int rounds = argc > 1 ? std::max(10, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 200;
    char pattern[] = "/tmp/ravel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    setenv("RAVEL_STATE_DIR", dir.c_str(), 1);

    ravel::test::ScriptedDnsServer server("127.0.0.1");
    if (!server.ok()) {
        std::fprintf(stderr, "cannot bind a UDP socket on 127.0.0.1\n");
        return 1;
    }
    ravel::test::DnsScript script;
    script.answer = {ravel::test::ARecord("@", "10.0.0.1"), ravel::test::ARecord("@", "10.0.0.2")};
    server.Set("login.svc.test", script);
    // One never-seen name per round, so each round of the last measurement looks up a name absent
    // from the cache.
    for (int i = 0; i < rounds; ++i) {
        server.Set("new" + std::to_string(i) + ".svc.test", script);
    }
    const std::string conf = dir + "/resolv.conf";
    // The resolver file names only the scripted server, so every live lookup goes to it.
    std::ofstream(conf) << "nameserver " << server.endpoint() << "\n";
    setenv("RAVEL_RESOLV_CONF", conf.c_str(), 1);

    std::vector<std::string> list;
    // Check once that every path gives the two addresses, so the figures measure real work.
    std::string first;
    // The live path must give both scripted addresses and QueryNameServer must return 0; otherwise
    // the run stops with status 1.
    const int live = ravel::ResolveDNSNames("login.svc.test", list, true);
    const int query = ravel::QueryNameServer(server.endpoint(), "login.svc.test", first);
    std::printf("check: live %d addresses, query %d (%s)\n", live, query, first.c_str());
    if (live != 2 || query != 0) {
        return 1;
    }
    Print("live lookup (ResolveDNSNames)",
          Measure(rounds, [&](int) { ravel::ResolveDNSNames("login.svc.test", list, true); }));
    Print("one server query (QueryNameServer)", Measure(rounds, [&](int) {
              std::string address;
              ravel::QueryNameServer(server.endpoint(), "login.svc.test", address);
          }));
    // Seeds the cache so the read below is a hit.
    ravel::WriteNameCache("login.svc.test", {"10.0.0.1", "10.0.0.2"});
    Print("cache read alone (ReadNameCache)",
          Measure(rounds, [&](int) { ravel::ReadNameCache("login.svc.test", list, true); }));
    if (ravel::GetDNSAddressesFromNameCache("login.svc.test", list, true) != 2) {
        return 1;
    }
    // The check call above also starts a refresh; ending it here keeps it from overlapping the
    // first measured round.
    ravel::FinishNameCacheRefreshes(false);
    std::vector<double> cached;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        ravel::GetDNSAddressesFromNameCache("login.svc.test", list, true);
        cached.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Each call starts a refresh; let it end (unmeasured) so the next call is measured alone.
        ravel::FinishNameCacheRefreshes(false);
    }
    Print("cached name (GetDNSAddressesFromNameCache)", Summarise(cached));
    // Round i asks for new<i>.svc.test, which was never cached, so each call includes a full live
    // lookup.
    Print("never-seen name (waits for the live lookup)", Measure(rounds, [&](int i) {
              ravel::GetDNSAddressesFromNameCache("new" + std::to_string(i) + ".svc.test", list, true);
          }));
    // Pending refreshes end before the state folder is removed.
    ravel::FinishNameCacheRefreshes(true);
    std::filesystem::remove_all(dir);
    return 0;
}
