// Keeping the account's domains current after login: the monitor thread, which runs the worker and
// replaces it when it stops reporting and drives the update schedule; the worker, which finds the address
// to publish, hands it to the refresh and waits, re-checking, until something changes; and the notice-page
// thread.
//
// Threads: StartMonitoring records the monitor in the account (CUser::SetWorkerThread). The monitor owns
// its worker: asked to stop, it stops and joins it, so replacing or stopping the monitor never leaves a
// worker running. No thread is terminated; every wait is a wait on the context's clock that a stop request
// (and, for the worker, a network change through Wake) ends at once, and every call the worker makes is
// bounded by its own time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/stop_wait.h"
#include "engine/monitor/worker_ops.h"
#include "platform/linux/net_watch.h"

namespace ravel {

class CUser;
struct UserSegments;

// The check interval of the wait pass: by the account rank (the info code's second character), else by the
// NAT mode.
std::chrono::milliseconds CheckInterval(char rank, int natMode);

// The update schedule: the updater once after more than 7200 s, the applet once after more than 10800 s,
// both again after 43200 s, measured on the steady clock from the first run. Any thread (one lock).
class UpdateSchedule {
  public:
    enum class Step { None, Updater, Applet, Restart };

    // One run at now: the step taken (the caller calls the updater or the applet for those).
    Step Run(Clock::TimePoint now);

  private:
    std::mutex mutex_;
    std::optional<Clock::TimePoint> start_;  // guarded by mutex_
    bool updaterDone_ = false;               // guarded by mutex_
    bool appletDone_ = false;                // guarded by mutex_
};

// The process's update schedule (its marks outlive a new login's monitor).
std::shared_ptr<UpdateSchedule> ProcessUpdateSchedule();

struct MonitorOptions {
    Clock* clock = nullptr;                        // waits and the schedule; null: DefaultClock()
    std::chrono::milliseconds period{300000};      // the monitor's heartbeat check
    std::chrono::milliseconds userNameWait{1000};  // the worker's wait for a user name
    std::chrono::milliseconds firstBackoff{2000};  // no address: the first wait, doubled up to the interval
    // A submission that got no reply (a route not yet back after a network change, a service away): the
    // first wait before the wait pass submits again, doubled up to the interval.
    std::chrono::milliseconds firstRetry{500};
    bool silent = false;                             // no update schedule at all
    std::shared_ptr<UpdateSchedule> updateSchedule;  // null: ProcessUpdateSchedule()
};

// What the monitor and its workers share: the account, the operations, the clock, the heartbeat and the
// network-change wake. Shared by pointer between the monitor thread and whoever calls Wake.
class MonitorContext {
  public:
    MonitorContext(CUser& account, WorkerOps operations, MonitorOptions monitorOptions = {});
    MonitorContext(const MonitorContext&) = delete;
    MonitorContext& operator=(const MonitorContext&) = delete;

    // A network change (the network watch calls it): ends the worker's current wait. Any thread.
    void Wake();
    // The number of wakes so far. Any thread.
    uint64_t WakeCount() const { return wakes_.load(); }
    // Waits duration on the clock: false when stop was requested; woken tells whether a wake after seen
    // ended the wait. seen becomes the current wake count.
    bool WaitUnlessWoken(const std::stop_token& stop, Clock::Duration duration, uint64_t& seen, bool& woken);

    CUser& user;
    const WorkerOps ops;
    const MonitorOptions options;
    Clock& clock;
    // 'Y' written by the worker, 'N' by the monitor, which reads it back one period later.
    std::atomic<char> workerHeartbeat{'N'};
    // Workers started by the monitor so far, and heartbeat checks done.
    std::atomic<int> workersStarted{0};
    std::atomic<int> monitorChecks{0};

  private:
    std::atomic<uint64_t> wakes_{0};
    StopWaiter waiter_;
};

// The worker: waits for a user name, then alternates detection passes and wait passes. Returns 0 when it
// gives up (no VPN adapter, a failed VPN login, an unresolved address conflict) or is asked to stop.
int WorkerThreadProc(const std::stop_token& stop, MonitorContext& context);

// The monitor: starts a worker, checks its heartbeat every period, replaces a worker that did not refresh
// it within one, and runs the update schedule (not when silent). Returns when stop is requested, after
// stopping and joining its worker.
void MonitorThreadProc(const std::stop_token& stop, MonitorContext& context);

// The monitor on a thread of its own ("ravel-monitor"), holding the context for as long as it runs.
std::jthread StartMonitorThread(std::shared_ptr<MonitorContext> context);

// After a login: stops the account's recorded monitor (and with it its worker), starts a new one for
// context and records it in the account.
void StartMonitoring(std::shared_ptr<MonitorContext> context);

// The network watch of a monitor: wakes context's worker (MonitorContext::Wake) on a change of the IPv4
// addresses, links or default routes, as long as the context lives. Without an rtnetlink socket it logs
// once and watches nothing (the worker's timed checks remain). The caller keeps it beside the monitor and
// drops it before the context goes.
std::unique_ptr<os::NetWatch> StartNetworkWatch(const std::shared_ptr<MonitorContext>& context);

// True when the notice-page thread is to run after login: the info code asks for it (HasPop) and the root
// "vendor", lower-cased, is empty or "pelorin".
bool ShouldShowHtml(CUser& user);

// The notice page: copies the account's key block into record 0 of "UserCheckID", sets "ShowHtmlFlag" to
// 12 and logs the page's address. 0; -1 without an account. segments null: the process's section set.
int ShowHtmlThread(CUser* user, UserSegments* segments = nullptr);

// ShowHtmlThread on a short-lived thread of its own ("ravel-showhtml"); the caller joins it.
std::jthread StartShowHtmlThread(CUser& user);

}  // namespace ravel
