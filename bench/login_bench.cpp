// Measures CUser::Login against the reference service on loopback: all servers up, the first server
// refusing connections, the first server accepting and never answering, and the paid retry after the free
// servers refused. Run inside the private namespace:
//   bash scripts/in-netns.sh <build>/bench/login_bench [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/loopback_service.h"
#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "platform/utility.h"
#include "tests/support/mini_http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loopback addresses of this benchmark: three where refsvc listens, two where nothing does.
const std::string kApi1 = "127.0.77.1";
const std::string kApi2 = "127.0.77.2";
const std::string kApi3 = "127.0.77.3";
const std::string kDown1 = "127.0.77.11";
const std::string kDown2 = "127.0.77.12";

struct Scenario {
    const char* label;
    const char* user;
    const char* password;
    const char* lines;    // the account's "Lines"
    std::string altLine;  // host settings (dotted addresses stand for themselves)
    std::string freeCom, freeCn, paidCom, paidCn;
    const char* fault;  // control request body for /faults, or null
    int rounds;
};

void SetRoot(const char* name, const std::string& value) {
    ravel::CUtility::SetRegistryValue("", name, value);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 5;
    ravel::bench::LoopbackService service(RAVEL_STAGE_DIR, {kApi1, kApi2, kApi3});
    if (!service.ok()) {
        std::fprintf(stderr, "%s\n", service.error().c_str());
        return 1;
    }
    const std::string& control = service.control();
    const std::string& dir = service.dir();

    const Scenario scenarios[] = {
        {"all servers up", "free1", "free1pass", "", kApi3, kApi1, kApi2, kApi1, kApi2, nullptr, rounds},
        {"first server refuses connections", "free1", "free1pass", "tietong", kDown1, kApi1, kApi2, kApi1,
         kApi2, nullptr, rounds},
        {"first server accepts, never answers", "free1", "free1pass", "tietong", kApi3, kApi1, kApi2, kApi1,
         kApi2, R"({"path": "*", "server": "127.0.77.3", "mode": "hang", "seconds": 60})",
         std::min(rounds, 2)},
        {"paid retry (free servers refuse)", "vip1", "vip1pass", "", kApi3, kDown1, kDown2, kApi1, kApi2,
         nullptr, rounds},
    };
    std::printf("CUser::Login on loopback; web API time-out 5000 ms per transport; milliseconds\n");
    int failures = 0;
    for (const Scenario& s : scenarios) {
        ravel::test::HttpRequest(control, "POST", "/reset", "{}");
        if (s.fault != nullptr) {
            ravel::test::HttpRequest(control, "POST", "/faults", s.fault);
        }
        SetRoot("HostAltLine", s.altLine);
        SetRoot("HostFreeCom", s.freeCom);
        SetRoot("HostFreeCn", s.freeCn);
        SetRoot("HostPaidCom", s.paidCom);
        SetRoot("HostPaidCn", s.paidCn);
        ravel::CUtility::SetRegistryValue(s.user, "Lines", s.lines);
        std::vector<double> ms;
        for (int i = 0; i < s.rounds; ++i) {
            ravel::CUtility::SetRegistryValue(s.user, "vu", "");  // the paid retry needs "vu" unset
            SetRoot("LoginSvrIP", "");
            ravel::CUser user(dir + "/tarsel.log");
            std::string message;
            const auto start = Clock::now();
            const bool ok = user.Login(s.user, s.password, message);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!ok) {
                std::fprintf(stderr, "%s: login failed: %s\n", s.label, message.c_str());
                ++failures;
            }
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-40s rounds %2d   min %8.1f   median %8.1f   max %8.1f\n", s.label, s.rounds,
                    ms.front(), ms[ms.size() / 2], ms.back());
    }
    ravel::FinishNameCacheRefreshes(true);
    return failures == 0 ? 0 : 1;
}
