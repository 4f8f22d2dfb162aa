// The monitor, the worker and the notice-page thread.
#include "engine/monitor/monitor.h"

#include <algorithm>
#include <utility>

#include "base/ipv4.h"
#include "engine/account/user.h"
#include "engine/nat/nat_mode.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/language.h"
#include "platform/linux/heap.h"
#include "platform/linux/thread_self.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Looks key up in the "LoadStringini" language table, with an empty fallback.
std::string StatusText(std::string_view key) {
    return LoadLanguageText("LoadStringini", key, "", 30);
}

// The two modes that go through the VPN adapter and its login; every other mode publishes a
// detected or forwarding address directly.
bool IsVpnMode(int natMode) {
    return natMode == kNatModeUser || natMode == kNatModeNoClient;
}

// One worker's state: the locals that live as long as its thread.
class Worker {
  public:
    // The stop token is held by reference, so a Worker must not outlive the thread that owns the
    // token. The id is read here, on the worker's own thread.
    Worker(const std::stop_token& stop, MonitorContext& context)
        : stop_(stop),
          context_(context),
          ops_(context.ops),
          user_(context.user),
          id_(os::CurrentThreadId()) {}

    int Run();

  private:
    // Publish: hand the address to the refresh and wait. NoAddress: back off and detect again.
    // End: the worker returns.
    enum class Pass { Publish, NoAddress, End };

    bool WaitForUserName();
    // The detection pass and the choice of the address to publish.
    Pass Detect(std::string& publish);
    // The VPN path of a NAT user or NAT_NO_CLIENT account.
    bool VpnPath(int natMode);
    // Only a result of 1 counts as a login; vpnAddress_ is cleared first so a failed login leaves
    // it empty.
    bool LogInToVpn();
    // No address to publish: the status, the log entry, the beeps, then the back-off. False on stop.
    bool NoAddress();
    // Wait passes until the address must be detected again. False on stop.
    bool WaitPasses();
    // The wait before the next pass: the interval, or the retry back-off while a submission is unanswered.
    milliseconds NextWait();
    void Post() const { ops_.post(kMsgRedraw, 0); }
    void Beat() { context_.workerHeartbeat.store('Y'); }
    milliseconds Interval() const { return CheckInterval(rank_, ops_.natMode()); }

    const std::stop_token& stop_;
    MonitorContext& context_;
    const WorkerOps& ops_;
    CUser& user_;
    const int id_;

    std::string infoCode_;
    // The second character of the info code, or '\0' when the code is shorter; CheckInterval then
    // falls back to the NAT mode.
    char rank_ = '\0';
    bool changeCheckMethod_ = false;
    std::string address_;     // the outside address of the last detection
    std::string vpnAddress_;  // the VPN adapter's address
    // Written by getMyOutIP; 1 selects the LAN-connection status text, anything else the
    // direct-connection text.
    int lanconn_ = 1;
    bool tandorPro_ = false;
    std::string virtualCardName_;
    bool vpnFromTandorPro_ = false;  // the VPN address is the Tandor Pro adapter's
    int vpnStatus_ = 0;
    int vpnConnection_ = 0;
    OneHopCheck oneHop_;  // made at its first use in a wait pass
    milliseconds backoff_{0};
    milliseconds retry_{0};  // the next wait while a submission is unanswered
    // The wake count taken at the start of the last detection, so a network change during
    // detection or the refresh ends the next wait at once.
    uint64_t seenWakes_ = 0;
    bool released_ = false;  // the memory of the login and the first pass has been given back
};

// The worker's life: wait for a name, set the first status texts, then loop detection → refresh →
// wait passes until a pass ends it or stop is requested.
int Worker::Run() {
    RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d] start! \n", id_);
    if (!WaitForUserName()) {
        return 0;
    }
    user_.SetStatusText(kStatusUser, user_.GetUserName());
    user_.SetStatusText(kStatusConnection, "");
    user_.SetStatusText(kStatusAddress, StatusText("IDS_STRING_NOT_LOGIN"));
    Post();

    // The info code is copied while the account is locked, so later reads need no lock. For
    // example, a code "A3…" gives rank '3' and a 10 s interval.
    infoCode_ = std::string(user_.Lock()->InfoCode());
    rank_ = infoCode_.size() > 1 ? infoCode_[1] : '\0';
    changeCheckMethod_ = ops_.changeCheckMethod();
    backoff_ = context_.options.firstBackoff;
    retry_ = context_.options.firstRetry;

    while (!stop_.stop_requested()) {
        std::string publish;
        switch (Detect(publish)) {
            case Pass::End:
                return 0;
            case Pass::NoAddress:
                if (!NoAddress()) {
                    return 0;
                }
                continue;
            case Pass::Publish:
                break;
        }
        // A published address resets the no-address back-off, so a later failure starts again at
        // the first wait.
        backoff_ = context_.options.firstBackoff;
        RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d] Found IP address changed! newIP:[%s]!\n", id_,
                  address_.c_str());
        ops_.refreshAddress(publish, vpnAddress_, stop_);
        if (!released_) {
            // The login and the first submission are behind: what they allocated and freed goes back to
            // the system instead of staying with the allocator while the worker mostly waits.
            released_ = true;
            os::ReleaseFreeMemory();
        }
        if (!WaitPasses()) {
            return 0;
        }
    }
    return 0;
}

bool Worker::WaitForUserName() {
    // The heartbeat is refreshed while waiting, so the monitor does not replace a worker that is
    // only waiting for a login.
    while (user_.GetUserName().empty()) {
        Beat();
        if (!context_.clock.SleepFor(stop_, context_.options.userNameWait)) {
            return false;
        }
    }
    return true;
}

Worker::Pass Worker::Detect(std::string& publish) {
    // The count is taken before detection, so a wake that arrives during detection is not lost.
    seenWakes_ = context_.WakeCount();
    const int natMode = ops_.natMode();
    // The process walk of the Tandor Pro check matters only to the VPN modes.
    virtualCardName_.clear();
    tandorPro_ = IsVpnMode(natMode) && ops_.isTandorPro(virtualCardName_);

    address_.clear();
    const bool found =
        changeCheckMethod_ ? ops_.getMyOutIPUdp(address_, stop_) : ops_.getMyOutIP(address_, lanconn_, stop_);
    // Detection ends early on stop; its partial result must not be published or counted as no
    // address.
    if (stop_.stop_requested()) {
        return Pass::End;
    }
    user_.SetStatusText(kStatusLineKind, StatusText(lanconn_ == 1 ? "IDS_LAN_CONN" : "IDS_DIRECT_CONN"));
    RAVEL_LOG(Ravel, 1, "WorkerThreadProc[%d]\tbChangeCheckMethod[%d]\tLanconn[%d] GetOutIP[%s]!\n", id_,
              changeCheckMethod_ ? 1 : 0, lanconn_, address_.c_str());
    // Output that is not a dotted IPv4 address is treated like a failed detection.
    if (!found || !IsDottedIPv4(address_)) {
        return Pass::NoAddress;
    }

    // Yun client: the parse program is checked first (its result is not used here), then the Yun
    // forwarding server's address is what gets published.
    if (natMode == kNatModeYunClient) {
        (void)ops_.checkAndRunYunParseProgram(stop_);
        ops_.getYunNATServerIP(publish);
    } else if (IsVpnMode(natMode)) {
        if (!VpnPath(natMode)) {
            return Pass::End;
        }
        // No-client mode publishes the NAT server's address; user mode publishes the outside
        // address it detected.
        if (natMode == kNatModeNoClient) {
            ops_.getNATServerIP(publish);
        } else {
            publish = address_;
        }
    } else {
        publish = address_;
    }
    if (stop_.stop_requested()) {
        return Pass::End;
    }
    // An empty forwarding address (nothing resolved) is never published.
    return IsDottedIPv4(publish) ? Pass::Publish : Pass::NoAddress;
}

bool Worker::LogInToVpn() {
    vpnAddress_.clear();
    return ops_.vpnLogin(vpnStatus_, vpnConnection_, vpnAddress_, stop_) == 1;
}

// False makes Detect return End, so the worker stops when there is no adapter, the login fails, or
// a conflict cannot be resolved.
bool Worker::VpnPath(int natMode) {
    if (!ops_.getIsHaveAdapter()) {
        RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d] GetIsHaveAdapter [%d] 等待安装虚拟网卡!\n", id_, 0);
        return false;
    }
    vpnFromTandorPro_ = false;
    // In no-client mode, an address on the detected adapter is used as the VPN address without
    // logging in.
    if (tandorPro_ && natMode == kNatModeNoClient) {
        std::string address;
        if (ops_.getTandorProIp(virtualCardName_, address)) {
            vpnAddress_ = address;
            vpnFromTandorPro_ = true;
            RAVEL_LOG(Ravel, 2, "1This is IsTandorPro and NAT_NO_CLIENT VirtualCardName[%s] IP[%s]\n",
                      virtualCardName_.c_str(), vpnAddress_.c_str());
            return true;
        }
    }
    RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d] Start Tandor!\n", id_);
    ops_.prepareVirtualNIC();
    RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d] Login Tandor!\n", id_);
    if (!LogInToVpn()) {
        RAVEL_LOG(Ravel, 2, "Login failed. VPNIP = [%s]!\n", vpnAddress_.c_str());
        return false;
    }
    RAVEL_LOG(Ravel, 2, "Login succeed. VPNIP = [%s]!\n", vpnAddress_.c_str());
    // The VPN address collides with a local one: log out; user mode may change group, clear both
    // stored keys and log in once more. Otherwise the UI is told and an exit command is posted.
    if (!ops_.haveIPConflict(vpnAddress_)) {
        return true;
    }
    RAVEL_LOG(Ravel, 3, "WorkerThreadProc[%d]  TandorIP与本机IP冲突!\n", id_);
    ops_.logOutVPN(0);
    if (natMode == kNatModeUser && ops_.changeVPNGroup()) {
        RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d]  Tandor Change Group Success!\n", id_);
        ops_.setVpnClientValue(reg::kUserKey1, "");
        ops_.setVpnClientValue(reg::kUserKey2, "");
        if (!LogInToVpn()) {
            RAVEL_LOG(Ravel, 2, "Login failed. VPNIP = [%s]!\n", vpnAddress_.c_str());
            return false;
        }
        RAVEL_LOG(Ravel, 2, "Login succeed. VPNIP = [%s]!\n", vpnAddress_.c_str());
        return true;
    }
    RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d]  Tandor Change Group Faile!\n", id_);
    ops_.sendUiMessage(WM_RAVEL_VPN_CONFLICT);
    ops_.post(kMsgCommand, kCmdExit);
    return false;
}

bool Worker::NoAddress() {
    user_.SetStatusText(kStatusConnection, StatusText("IDS_NOT_CONN"));
    user_.SetStatusText(kStatusAddress, StatusText("IDS_STRING_NOTHING"));
    ops_.addLogEntry(kLogWarning, LoadLanguageText("LoadStringini", "IDS_STRING_REDIAL", "", 128));
    Post();
    if (ops_.isAutoDial()) {
        ops_.beep(stop_);
    }
    // Detection failing fast (no network, a refusing server) must not turn into a busy loop: wait a
    // back-off that doubles up to the check interval; a network change starts over at once.
    Beat();
    bool woken = false;
    if (!context_.WaitUnlessWoken(stop_, backoff_, seenWakes_, woken)) {
        return false;
    }
    Beat();
    // Example with the defaults and a 60 s interval: waits of 2, 4, 8, 16 and 32 s, then 60 s from
    // then on (64 is capped). A wake puts it back to 2 s.
    backoff_ = woken ? context_.options.firstBackoff : std::min(backoff_ * 2, Interval());
    return true;
}

milliseconds Worker::NextWait() {
    const milliseconds interval = Interval();
    // An empty hasUnansweredChanges counts as nothing unanswered. The retry back-off resets, so
    // the next failure again starts from firstRetry.
    if (!ops_.hasUnansweredChanges || !ops_.hasUnansweredChanges()) {
        retry_ = context_.options.firstRetry;
        return interval;
    }
    // The change did not reach the service: its next attempt comes after a back-off instead of a whole
    // interval, so a submission that failed in the moment a route was replaced is soon sent again.
    const milliseconds wait = std::min(retry_, interval);
    // Example with firstRetry 500 ms and a 30 s interval: waits of 0.5, 1, 2, 4, 8 and 16 s, then
    // 30 s, for as long as changes stay unanswered.
    retry_ = std::min(retry_ * 2, interval);
    return wait;
}

bool Worker::WaitPasses() {
    for (;;) {
        bool woken = false;
        // NextWait is called again on each pass, so the retry back-off moves forward once per
        // wait.
        if (!context_.WaitUnlessWoken(stop_, NextWait(), seenWakes_, woken)) {
            return false;
        }
        RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d] Type[%s]  Check IP Change\n", id_, infoCode_.c_str());
        Post();
        Beat();
        // Unanswered submissions are sent again before the status check, on every pass.
        ops_.resubmitMarks(stop_);

        const int natMode = ops_.natMode();
        int bResult = 0;
        // For the adapter's own address: a lost or changed address returns to detection, and the
        // same address keeps waiting.
        if (IsVpnMode(natMode) && vpnFromTandorPro_ && natMode == kNatModeNoClient) {
            std::string address;
            if (!ops_.getTandorProIp(virtualCardName_, address)) {
                bResult = 0;  // the adapter lost its address: detect again
            } else if (address != vpnAddress_) {
                vpnAddress_ = address;
                bResult = 0;
            } else {
                bResult = 1;
            }
            RAVEL_LOG(Ravel, 2, "2This is IsTandorPro and NAT_NO_CLIENT VirtualCardName[%s] IP[%s]\n",
                      virtualCardName_.c_str(), address.c_str());
        } else if (IsVpnMode(natMode)) {
            // Uses the status and connection values that the last VPN login filled in.
            bResult = ops_.checkNatNomalAndNatMobileStatus(vpnStatus_, vpnConnection_);
        } else if (natMode == kNatModeYunClient) {
            bResult = ops_.checkAndRunYunParseProgram(stop_);
        } else if (changeCheckMethod_ || woken) {
            // A network change sends a plain account back to detection at once.
            bResult = 0;
        } else {
            // The one-hop check is made once and reused by all later passes of this worker.
            if (!oneHop_) {
                oneHop_ = ops_.makeOneHop();
            }
            bResult = ops_.checkPublicNatIpStatusPing(oneHop_, address_, stop_);
        }
        RAVEL_LOG(Ravel, 2, "WorkerThreadProc[%d] Finish bChangeCheckMethod[%d] bResult[%d]\n", id_,
                  changeCheckMethod_ ? 1 : 0, bResult);
        if (stop_.stop_requested()) {
            return false;
        }
        // A result of 0 sends the worker back to detection; any other value means another wait
        // pass.
        if (bResult == 0) {
            return true;
        }
    }
}

std::jthread StartWorker(MonitorContext& context) {
    // Because of this 'Y', the monitor's first check only sets 'N' instead of replacing the new
    // worker. The thread uses context by reference; the monitor keeps it alive and joins the
    // thread.
    context.workerHeartbeat.store('Y');  // a new worker has a whole period to report
    context.workersStarted.fetch_add(1);
    return std::jthread([&context](const std::stop_token& stop) {
        os::NameCurrentThread("ravel-worker");
        (void)WorkerThreadProc(stop, context);
    });
}

}  // namespace

// The rank comes first: '2' gives 20 s in any mode. Otherwise the VPN modes get 30 s, Yun client 5
// s, and every other mode 60 s.
std::chrono::milliseconds CheckInterval(char rank, int natMode) {
    switch (rank) {
        case '3':
            return milliseconds(10000);
        case '2':
            return milliseconds(20000);
        case '1':
            return milliseconds(30000);
        default:
            break;
    }
    if (natMode == kNatModeUser || natMode == kNatModeNoClient) {
        return milliseconds(30000);
    }
    if (natMode == kNatModeYunClient) {
        return milliseconds(5000);
    }
    return milliseconds(60000);
}

// One step per call, in the order updater, applet, restart. A first call made after 11000 s
// returns Updater, and the next call returns Applet. At 43200 s the start moves to now and both
// marks clear; the caller does nothing for Restart.
UpdateSchedule::Step UpdateSchedule::Run(Clock::TimePoint now) {
    std::lock_guard held(mutex_);
    if (!start_) {
        start_ = now;
    }
    const auto elapsed = std::chrono::duration_cast<seconds>(now - *start_).count();
    if (!updaterDone_ && elapsed > 7200) {
        updaterDone_ = true;
        return Step::Updater;
    }
    if (!appletDone_ && elapsed > 10800) {
        appletDone_ = true;
        return Step::Applet;
    }
    if (elapsed >= 43200) {
        start_ = now;
        updaterDone_ = false;
        appletDone_ = false;
        return Step::Restart;
    }
    return Step::None;
}

std::shared_ptr<UpdateSchedule> ProcessUpdateSchedule() {
    // A function-local static, so every monitor in the process shares one schedule and its marks.
    static const std::shared_ptr<UpdateSchedule> schedule = std::make_shared<UpdateSchedule>();
    return schedule;
}

// The clock is taken from the member options, because the parameter has already been moved from.
// This relies on options being declared before clock, and clock before waiter_.
MonitorContext::MonitorContext(CUser& account, WorkerOps operations, MonitorOptions monitorOptions)
    : user(account),
      ops(std::move(operations)),
      options(std::move(monitorOptions)),
      clock(this->options.clock != nullptr ? *this->options.clock : DefaultClock()),
      waiter_(clock) {}

void MonitorContext::Wake() {
    // The count changes inside the waiter's Update; that count is what WaitUnlessWoken's predicate
    // compares.
    waiter_.Update([this] { wakes_.fetch_add(1); });
}

bool MonitorContext::WaitUnlessWoken(const std::stop_token& stop, Clock::Duration duration, uint64_t& seen,
                                     bool& woken) {
    // Example: seen 3, and one wake during the wait: the count becomes 4, the predicate ends the
    // wait, seen is set to 4 and woken is true. With no wake, the wait times out and woken is
    // false.
    const uint64_t before = seen;
    (void)waiter_.WaitFor(stop, duration, [&] { return wakes_.load() != before; });
    seen = wakes_.load();
    woken = seen != before;
    return !stop.stop_requested();
}

int WorkerThreadProc(const std::stop_token& stop, MonitorContext& context) {
    return Worker(stop, context).Run();
}

void MonitorThreadProc(const std::stop_token& stop, MonitorContext& context) {
    RAVEL_LOG(Ravel, 2, "MonitorThreadProc[%d] start\n", os::CurrentThreadId());
    std::jthread worker = StartWorker(context);
    const std::shared_ptr<UpdateSchedule> schedule =
        context.options.updateSchedule ? context.options.updateSchedule : ProcessUpdateSchedule();
    while (context.clock.SleepFor(stop, context.options.period)) {
        // 'N' still there means the worker did not Beat for a whole period. It is asked to stop,
        // joined (its waits end on stop), and a new worker is started.
        if (context.workerHeartbeat.load() == 'N') {
            RAVEL_LOG(Ravel, 3, "MonitorThreadProc worker has not reported for a period: restarting it\n");
            worker.request_stop();
            worker.join();
            worker = StartWorker(context);
        } else {
            context.workerHeartbeat.store('N');
        }
        if (!context.options.silent) {
            switch (schedule->Run(context.clock.Now())) {
                case UpdateSchedule::Step::Updater:
                    context.ops.startAutoUpdateExe();
                    break;
                case UpdateSchedule::Step::Applet:
                    context.ops.runAuApplet();
                    break;
                case UpdateSchedule::Step::Restart:
                case UpdateSchedule::Step::None:
                    break;
            }
        }
        context.monitorChecks.fetch_add(1);
    }
    worker.request_stop();
    worker.join();
    RAVEL_LOG(Ravel, 2, "MonitorThreadProc stopped\n");
}

std::jthread StartMonitorThread(std::shared_ptr<MonitorContext> context) {
    // The lambda owns a shared_ptr to the context, so the context lives as long as the thread
    // runs.
    return std::jthread([context = std::move(context)](const std::stop_token& stop) {
        os::NameCurrentThread("ravel-monitor");
        MonitorThreadProc(stop, *context);
    });
}

void StartMonitoring(std::shared_ptr<MonitorContext> context) {
    CUser& user = context->user;
    // The old monitor is stopped, and with it its worker, before the new one is recorded, so two
    // monitors never run for the account at once.
    user.StopWorkerThread();
    user.SetWorkerThread(StartMonitorThread(std::move(context)));
}

bool ShouldShowHtml(CUser& user) {
    if (!user.HasPop()) {
        return false;
    }
    std::string vendor = CUtility::GetVendor();
    CUtility::ToLowerInPlace(vendor);
    return vendor.empty() || vendor == "pelorin";
}

int ShowHtmlThread(CUser* user, UserSegments* segments) {
    if (user == nullptr) {
        return -1;
    }
    // With still no section set, the key block and flag are not written, but the page address is
    // still built and logged.
    if (segments == nullptr) {
        segments = TheUserSegments();
    }
    const LoginKeys keys = user->GetLoginKeys();
    if (segments != nullptr) {
        (void)segments->userCheckID.Write(0, keys);
        (void)segments->showHtmlFlag.WriteInt(kShowHtmlNotice);
    }
    // The notice page: the report page of the service's web site, then the account's values.
    std::string page = "http://" + GetServiceHost(ServiceHost::WebCom) + "/us/report/open_ad.php?user_name=";
    page.append(user->GetUserName());
    page.append("&key=").append(keys.Key());
    page.append("&randText=").append(keys.RandText());
    RAVEL_LOG(Ravel, 2, "ShowHtmlThread:%s\n", page.c_str());
    return 0;
}

std::jthread StartShowHtmlThread(CUser& user) {
    // The thread uses user by reference; the caller joins it while the account still exists.
    return std::jthread([&user] {
        os::NameCurrentThread("ravel-showhtml");
        (void)ShowHtmlThread(&user);
    });
}

std::unique_ptr<os::NetWatch> StartNetworkWatch(const std::shared_ptr<MonitorContext>& context) {
    os::NetWatchOptions options;
    options.onNoSocket = [](int error) {
        RAVEL_LOG(Ravel, 2, "StartNetworkWatch\tno rtnetlink socket (errno %d): timed checks only\n", error);
    };
    // A weak reference, so the watch does not keep the context alive; changes after the context is
    // gone are ignored.
    const std::weak_ptr<MonitorContext> weak = context;
    return std::make_unique<os::NetWatch>(
        [weak] {
            if (const auto alive = weak.lock()) {
                alive->Wake();
            }
        },
        options);
}

}  // namespace ravel
