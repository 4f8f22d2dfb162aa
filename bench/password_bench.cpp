// Measures the password change as the dialog's OK runs it (CChangePasswdDlg: Submit -> outcome) against
// the reference service on loopback: both web hosts answering, the first refusing connections, and the
// first accepting and never answering (the change then waits out its request time-out, 8000 ms, before
// the second host answers). Each round changes the password and the next changes it back. Run inside the
// private namespace:
//   bash scripts/in-netns.sh <build>/bench/password_bench [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/loopback_service.h"
#include "client/change_passwd_dlg.h"
#include "engine/account/user.h"
#include "platform/utility.h"
#include "tests/support/mini_http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loopback addresses of this benchmark: two where refsvc listens, one where nothing does. The web pages
// are on refsvc's web port.
const std::string kWeb1 = "127.0.78.1";
const std::string kWeb2 = "127.0.78.2";
const std::string kDown = "127.0.78.11";
const char* const kAccount = "vip1";
const char* const kPasswords[2] = {"vip1pass", "vip1new+/="};

struct Scenario {
    const char* label;
    std::string webCom, webCn;  // HostWebCom, HostWebCn
    const char* fault;          // control request body for /faults, or null
    int rounds;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 5;
    ravel::bench::LoopbackService service(RAVEL_STAGE_DIR, {kWeb1, kWeb2});
    if (!service.ok()) {
        std::fprintf(stderr, "%s\n", service.error().c_str());
        return 1;
    }
    const std::string& control = service.control();
    const std::string& dir = service.dir();

    const std::string port = ":5353";
    const Scenario scenarios[] = {
        {"both web hosts up", kWeb1 + port, kWeb2 + port, nullptr, rounds},
        {"first web host refuses connections", kDown + port, kWeb2 + port, nullptr, rounds},
        {"first web host accepts, never answers", kWeb1 + port, kWeb2 + port,
         R"({"path": "*", "server": "127.0.78.1", "mode": "hang", "seconds": 60})", std::min(rounds, 3)},
    };
    std::printf(
        "CChangePasswdDlg OK -> outcome on loopback; request time-out %d ms per web host; milliseconds\n",
        ravel::kPasswordChangeTimeoutMs);
    int failures = 0;
    for (const Scenario& s : scenarios) {
        ravel::test::HttpRequest(control, "POST", "/reset", "{}");
        if (s.fault != nullptr) {
            ravel::test::HttpRequest(control, "POST", "/faults", s.fault);
        }
        ravel::CUtility::SetRegistryValue("", "HostWebCom", s.webCom);
        ravel::CUtility::SetRegistryValue("", "HostWebCn", s.webCn);
        std::vector<double> ms;
        for (int i = 0; i < s.rounds; ++i) {
            // After /reset the account has its first password; each round changes it to the other one.
            const char* oldPassword = kPasswords[i % 2];
            const char* newPassword = kPasswords[(i + 1) % 2];
            ravel::CUser user(dir + "/tarsel.log");
            user.SetLoggedInUser(kAccount, oldPassword);
            ravel::CChangePasswdDlg dialog(user, nullptr, {}, {});
            const auto start = Clock::now();
            const std::string refused = dialog.Submit(oldPassword, newPassword, newPassword);
            dialog.Wait();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            const auto outcome = dialog.Outcome();
            if (!refused.empty() || !outcome || outcome->result != ravel::PasswordChange::Changed) {
                std::fprintf(
                    stderr, "%s: round %d: the change failed (%s)\n", s.label, i + 1,
                    refused.empty() ? (outcome ? outcome->message.c_str() : "no outcome") : refused.c_str());
                ++failures;
                break;
            }
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-40s rounds %2zu   min %8.1f   median %8.1f   max %8.1f\n", s.label, ms.size(),
                    ms.front(), ms[ms.size() / 2], ms.back());
    }
    return failures == 0 ? 0 : 1;
}
