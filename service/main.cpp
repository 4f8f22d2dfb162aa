// RavelService: the program that runs the silent clients of the accounts set to run as a service.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/linux/event_loop.h"
#include "platform/linux/service_manager.h"
#include "platform/modules.h"
#include "platform/utility.h"
#include "service/service_framework.h"
#include "service/service_log.h"
#include "service/supervisor.h"

namespace ravel::service {
namespace {

using os::LoopSignal;

// Tokens of the event loop's descriptors; a client's pidfd is kClientToken + slot.
constexpr uint64_t kSignalToken = 1;
// Each watched descriptor gets its own token, and client tokens start at kClientToken, so the
// fixed tokens below it can never collide with a slot's pidfd.
constexpr uint64_t kCheckTimerToken = 2;
constexpr uint64_t kUpdateTimerToken = 3;
constexpr uint64_t kClientToken = 10;

// Reads the timing overrides once, when the app is built. If the variable is unset or empty, the
// defaults are used silently. If it does not parse, a log line is written and the defaults are
// used.
SupervisorTimings TimingsFromEnvironment() {
    const char* env = std::getenv("RAVEL_SERVICE_TIMINGS");
    if (env == nullptr || *env == '\0') {
        return {};
    }
    if (auto timings = ParseSupervisorTimings(env)) {
        return *timings;
    }
    ServiceLog("RAVEL_SERVICE_TIMINGS ignored: not a list of name=number\n");
    return {};
}

// Joins the supervisor to the service layer. PLService calls back into this object to start the
// supervisor, run the event loop and stop it.
class CRavelServiceApp final : public PLServiceCallback {
  public:
    // Members are built in declaration order, so supervisor_ exists before service_ takes this
    // object as its callback.
    CRavelServiceApp() : supervisor_(DefaultClock(), TimingsFromEnvironment()), service_(*this) {}

    int InitInstance(const std::vector<std::string>& args);

    // Fails only when StartSupervisor cannot take the instance lock. ServiceMain then ends the
    // service with a failure.
    bool OnServiceStart(int /*debug*/) override { return supervisor_.StartSupervisor(); }
    void OnServiceStop(int /*debug*/) override { supervisor_.StopSupervisor(); }
    int RunServiceLoop(int debug) override;

  private:
    void PublishStatus(bool running);

    CServiceSupervisor supervisor_;
    PLService service_;
};

void PrintUsage() {
    std::printf("-install          to install the service\n");
    std::printf("-remove           to remove the service\n");
    std::printf("-debug\t\t\t  to run as a console app for debugging\n");
}

std::string Lower(std::string text) {
    CUtility::ToLowerInPlace(text);
    return text;
}

// The arguments are joined with single spaces for the crash check. A leading '-' or '/' marks a
// switch, compared case-insensitively, so "/INSTALL" and "-install" do the same. With no switch,
// the program waits as a managed service.
int CRavelServiceApp::InitInstance(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        line += (line.empty() ? "" : " ") + a;
    }
    if (ShouldReportCrashAndQuit(line)) {
        ServiceLog("initinstance out report crash\n");
        return 1;
    }
    RegisterCrashHook();
    if (!args.empty() && (args[0].starts_with('-') || args[0].starts_with('/'))) {
        const std::string word = Lower(args[0].substr(1));
        if (word == "install") {
            return service_.Install() ? 0 : 1;
        }
        if (word == "remove") {
            return service_.Remove() ? 0 : 1;
        }
        if (word == "debug") {
            return service_.Debug();
        }
        PrintUsage();
        // An unknown switch prints the usage and exits 1; "-help" and "-?" print it and exit 0.
        return word == "help" || word == "?" ? 0 : 1;
    }
    return service_.RunDispatcher();
}

// TakeStatusChanged is called first, so the change flag is cleared even when nothing is published.
void CRavelServiceApp::PublishStatus(bool running) {
    if (supervisor_.TakeStatusChanged() && running) {
        service_.SetStatusText(supervisor_.StatusText());
    }
}

// Opens the loop, the signal queue and two timers. If any of them fails, the supervisor is stopped
// and 1 is returned before the service reports running.
int CRavelServiceApp::RunServiceLoop(int debug) {
    int error = 0;
    auto loop = os::EventLoop::Open(&error);
    auto signals = os::SignalQueue::Open({LoopSignal::kTerminate, LoopSignal::kInterrupt, LoopSignal::kQuit,
                                          LoopSignal::kHangUp, LoopSignal::kChild},
                                         &error);
    auto checkTimer = os::IntervalTimer::Open(&error);
    auto updateTimer = os::IntervalTimer::Open(&error);
    if (!loop || !signals || !checkTimer || !updateTimer) {
        service_.ReportError("the service loop cannot be set up", error);
        supervisor_.StopSupervisor();
        return 1;
    }
    const SupervisorTimings& t = supervisor_.Timings();
    const std::string registryPath = CUtility::GetRegistryRoot();
    // The first call only fixes the update schedule's base time; updates come from the update
    // timer later.
    supervisor_.RunUpdateSchedule(registryPath);
    // The first expiry and the period are the same, so the first check comes one full period after
    // the start.
    checkTimer->Arm(t.check.count(), t.check.count());
    updateTimer->Arm(t.update.count(), t.update.count());
    loop->Add(signals->Fd(), kSignalToken);
    loop->Add(checkTimer->Fd(), kCheckTimerToken);
    loop->Add(updateTimer->Fd(), kUpdateTimerToken);

    // The clients have been started: running.
    supervisor_.TakeStatusChanged();
    // The flag was taken just before, so the clients started in StartSupervisor are not reported a
    // second time on the loop's first pass.
    service_.SetStatusText(supervisor_.StatusText());
    service_.SetStatus(kStateRunning, 0, 0);

    // Generations start at 0 and the fds at -1. A started client has a generation above 0, so the
    // first pass registers its pidfd.
    std::array<unsigned, kServiceSlots> registered{};
    std::array<int, kServiceSlots> registeredFd{-1, -1};
    std::vector<uint64_t> ready;
    bool stop = false;
    while (!stop) {
        // Keep the watched pidfds in step with the clients (a restart brings a new one).
        for (int slot = 0; slot < kServiceSlots; ++slot) {
            const unsigned generation = supervisor_.ClientGeneration(slot);
            // Both values are compared. A restart inside OnClientEnded bumps the generation twice
            // (end, then start) and brings a new fd, so the old fd is dropped and the new one
            // added.
            if (generation != registered[slot] || registeredFd[slot] != supervisor_.ClientFd(slot)) {
                loop->Remove(registeredFd[slot]);
                registeredFd[slot] = supervisor_.ClientFd(slot);
                if (registeredFd[slot] >= 0) {
                    loop->Add(registeredFd[slot], kClientToken + static_cast<uint64_t>(slot));
                }
                registered[slot] = generation;
            }
        }
        // A timeout of -1 waits until something is ready. On a failure the loop is left and the
        // normal stop path runs.
        if (loop->Wait(ready, -1) < 0) {
            service_.ReportError("the service loop failed", 0);
            break;
        }
        for (const uint64_t token : ready) {
            if (token == kSignalToken) {
                // Drains every queued signal; Take returns 0 once the queue is empty. Child
                // signals fall through and are ignored here, because client ends arrive on the
                // pidfds.
                for (int sig = signals->Take(); sig != 0; sig = signals->Take()) {
                    const auto s = static_cast<LoopSignal>(sig);
                    // SIGTERM always stops. SIGINT and SIGQUIT stop only in the console debug
                    // mode, so a managed service ignores them. SIGHUP repeats the status report.
                    if (s == LoopSignal::kTerminate ||
                        (debug != 0 && (s == LoopSignal::kInterrupt || s == LoopSignal::kQuit))) {
                        stop = true;
                    } else if (s == LoopSignal::kHangUp) {
                        service_.ReportAgain();
                    }
                }
            } else if (token == kCheckTimerToken) {
                checkTimer->Take();
                supervisor_.CheckClients();
            } else if (token == kUpdateTimerToken) {
                updateTimer->Take();
                supervisor_.RunUpdateSchedule(registryPath);
            } else if (token >= kClientToken && token < kClientToken + kServiceSlots) {
                const int slot = static_cast<int>(token - kClientToken);
                loop->Remove(registeredFd[slot]);
                registeredFd[slot] = -1;
                supervisor_.OnClientEnded(slot);
            }
        }
        // Nothing is published on the pass that saw the stop; the stop path reports "stopping"
        // itself.
        PublishStatus(!stop);
    }
    if (debug != 0) {
        std::printf("Stopping %s.\n", kDisplayName);
        std::fflush(stdout);
    }
    service_.SetStatusText("stopping");
    service_.SetStatus(kStateStopPending, 0, 0);
    ServiceLog(checkTimer->Disarm() ? "KillTimer uServerCheckTimer succeed...\n"
                                    : "KillTimer uServerCheckTimer failed...\n");
    updateTimer->Disarm();
    // The pidfds are unwatched before OnServiceStop ends and releases the clients.
    for (int slot = 0; slot < kServiceSlots; ++slot) {
        loop->Remove(registeredFd[slot]);
    }
    OnServiceStop(debug);
    return 0;
}

}  // namespace
}  // namespace ravel::service

// The signals are blocked only when the loop will run, that is with no switch or with "-debug".
// With "-install", "-remove" or "-help" they keep their default action.
int main(int argc, char** argv) {
    using ravel::os::LoopSignal;
    // Before any thread starts: the loop takes these signals from its signalfd, and every thread
    // inherits the mask (the clients get theirs reset at their start).
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string first = args.empty() ? std::string() : args[0];
    ravel::CUtility::ToLowerInPlace(first);
    const bool switched = first.starts_with('-') || first.starts_with('/');
    if (!switched || first.substr(1) == "debug") {
        ravel::os::BlockSignals({LoopSignal::kTerminate, LoopSignal::kInterrupt, LoopSignal::kQuit,
                                 LoopSignal::kHangUp, LoopSignal::kChild});
    }
    // Routed before the app is built, so even the timing-parse line from the constructor reaches
    // the service log.
    ravel::service::RouteProcessLinesToServiceLog();
    ravel::service::CRavelServiceApp app;
    return app.InitInstance(args);
}
