// The address refresh in the NAT test bed, driven as the worker drives it: a worker thread in the client
// namespace detects the outside address every second (the echo) and hands it to RefreshAddress; the bench
// changes the router's outside address every 10 s, ten times, and measures change -> accepted submission (the
// service's request log) and change -> confirmed (the confirmation thread ended with no dirty mark; its cycle
// injected as 2 s instead of 60 s). Prints median, p90 and max as fractions of the interval. Needs root and
// namespaces; run it inside scripts/in-netns.sh. Traffic stays in the bed. About 2 minutes.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_wait.h"
#include "engine/account/confirmation.h"
#include "engine/account/refresh.h"
#include "engine/account/user.h"
#include "engine/probe/outside_address.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;

constexpr int kChanges = 10;
constexpr auto kInterval = 10s;
constexpr auto kDetectEvery = 1s;
constexpr auto kCycle = 2s;

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Report(const char* what, std::vector<double> fractions) {
    if (fractions.empty()) {
        std::printf("%-28s none measured\n", what);
        return;
    }
    std::sort(fractions.begin(), fractions.end());
    const auto at = [&](double q) {
        return fractions[static_cast<size_t>(std::lround(q * static_cast<double>(fractions.size() - 1)))];
    };
    std::printf("%-28s n=%zu median %.3f  p90 %.3f  max %.3f (of %lld s)\n", what, fractions.size(), at(0.5),
                at(0.9), fractions.back(), static_cast<long long>(kInterval.count()));
}

}  // namespace

int main() {
    if (const std::string why = ravel::test::TestBed::NamespacesUnavailable(); !why.empty()) {
        std::fprintf(stderr, "refresh_bench: %s\n", why.c_str());
        return 2;
    }
    const std::string state = ravel::test::MakeTempDir("refresh-bench");
    setenv("RAVEL_STATE_DIR", state.c_str(), 1);
    ravel::os::SetProgramDirOverride(ravel::test::StageDir());
    ravel::test::TestBed bed;
    if (!bed.ok()) {
        std::fprintf(stderr, "refresh_bench: %s\n", bed.error().c_str());
        return 2;
    }
    ravel::CUtility::EnsureRegistryRoot();
    for (const char* name : {"HostFreeCom", "HostPaidCom"}) {
        ravel::CUtility::SetRegistryValue("", name, bed.Value("API1"));
    }
    for (const char* name : {"HostFreeCn", "HostPaidCn"}) {
        ravel::CUtility::SetRegistryValue("", name, bed.Value("API2"));
    }
    ravel::LoadServerMessageTexts();
    ravel::ChangeConfirmation::Timing timing;
    timing.cycle = kCycle;
    ravel::ChangeConfirmation::Instance().SetTiming(timing);

    ravel::CUser user(state + "/tarsel.log");
    std::string message;
    bool loggedIn = false;
    bed.In("client", [&] { loggedIn = user.Login("vip1", "vip1pass", message); });
    if (!loggedIn) {
        std::fprintf(stderr, "refresh_bench: login failed: %s\n", message.c_str());
        return 2;
    }

    // The worker: detect, publish, wait; in the client namespace until stopped.
    std::jthread worker([&](const std::stop_token& stop) {
        bed.In("client", [&] {
            ravel::DetectionOptions options;
            options.stop = stop;
            while (!stop.stop_requested()) {
                std::string outside;
                int lanconn = 0;
                if (ravel::GetMyOutIP(user, outside, lanconn, options)) {
                    (void)ravel::RefreshAddress(user, outside, "", stop);
                }
                (void)ravel::SleepUnlessStopped(stop, kDetectEvery);
            }
        });
    });

    std::vector<double> toSubmission;
    std::vector<double> toConfirmed;
    const double interval = std::chrono::duration<double>(kInterval).count();
    for (int i = 0; i < kChanges; ++i) {
        const std::string address = "203.0.113." + std::to_string(100 + i);
        // Taken before the change: the router may carry the new address before the script returns.
        const auto start = std::chrono::steady_clock::now();
        const double changed = WallNow();
        if (!bed.SetOutsideAddress(address)) {
            std::fprintf(stderr, "refresh_bench: set-outside-address failed\n");
            break;
        }
        double submitted = 0;
        double confirmed = 0;
        const auto end = start + kInterval;
        while (std::chrono::steady_clock::now() < end) {
            if (submitted == 0) {
                const double at = bed.AcceptedAt(address);
                submitted = at > 0 ? at : 0;
            }
            std::string dirty;
            int nat = 0;
            if (submitted > 0 && confirmed == 0 && user.GetStatusText(ravel::kStatusAddress) == address &&
                !ravel::ChangeConfirmation::Instance().Running() && !user.GetOneDirtyDomain(dirty, nat)) {
                confirmed = WallNow();
            }
            std::this_thread::sleep_for(20ms);
        }
        std::printf("change %d -> %s: submission %.3f s, confirmed %.3f s\n", i + 1, address.c_str(),
                    submitted > 0 ? submitted - changed : -1.0, confirmed > 0 ? confirmed - changed : -1.0);
        if (submitted > 0) {
            toSubmission.push_back((submitted - changed) / interval);
        }
        if (confirmed > 0) {
            toConfirmed.push_back((confirmed - changed) / interval);
        }
    }
    worker.request_stop();
    worker.join();
    ravel::ChangeConfirmation::Instance().Stop();
    std::printf("detection every %lld s, confirmation cycle %lld s (injected; 60 s in the client)\n",
                static_cast<long long>(kDetectEvery.count()), static_cast<long long>(kCycle.count()));
    Report("change -> submission", toSubmission);
    Report("change -> confirmed", toConfirmed);
    return 0;
}
