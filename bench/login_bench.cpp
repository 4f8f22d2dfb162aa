// Measures CUser::Login against the reference service on loopback: all servers up, the first server
// refusing connections, the first server accepting and never answering, and the paid retry after the free
// servers refused. Run inside the private namespace:
//   bash scripts/in-netns.sh <build>/bench/login_bench [ROUNDS]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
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

// Starts refsvc with the three API addresses; false when it is not ready within 20 s.
bool StartRefSvc(const std::string& dir, std::optional<ravel::os::ProcessHandle>& process) {
    const std::string ready = dir + "/ready";
    process = ravel::os::SpawnProcess({std::string(RAVEL_STAGE_DIR) + "/refsvc", "--api", kApi1, "--api",
                                       kApi2, "--api", kApi3, "--control", "unix:" + dir + "/control",
                                       "--ready-file", ready, "--owner-pid", std::to_string(getpid())},
                                      false);
    for (int i = 0; process && i < 200; ++i) {
        if (std::filesystem::exists(ready) && std::filesystem::file_size(ready) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 5;
    std::string dir = (std::filesystem::temp_directory_path() / "ravel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("RAVEL_STATE_DIR", dir.c_str(), 1);
    setenv("RAVEL_RESOLV_CONF", (dir + "/resolv.conf").c_str(), 1);  // none: no name is looked up
    ravel::os::SetProgramDirOverride(RAVEL_STAGE_DIR);
    std::optional<ravel::os::ProcessHandle> refsvc;
    if (!StartRefSvc(dir, refsvc)) {
        std::fprintf(stderr, "refsvc did not start\n");
        return 1;
    }
    const std::string control = "unix:" + dir + "/control";
    ravel::CUtility::EnsureRegistryRoot();
    ravel::LoadServerMessageTexts();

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
    kill(refsvc->Pid(), SIGTERM);
    refsvc->Wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures == 0 ? 0 : 1;
}
