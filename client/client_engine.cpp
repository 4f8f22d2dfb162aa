// The client engine bound to the engine's real objects of one account.
#include "client/client_engine.h"

#include <mutex>
#include <thread>
#include <utility>

#include "engine/account/confirmation.h"
#include "engine/account/login.h"
#include "engine/monitor/monitor.h"
#include "engine/monitor/worker_ops.h"
#include "engine/nat/nat_mode.h"
#include "engine/nat/proxy_supervisor.h"
#include "engine/probe/network_nat.h"
#include "engine/probe/outside_address.h"
#include "engine/probe/ping.h"
#include "ipc/user_segments.h"
#include "platform/linux/net_watch.h"
#include "platform/vpn_module.h"

namespace ravel {
namespace {

class DefaultClientEngine final : public IClientEngine {
  public:
    DefaultClientEngine(CUser& user, ClientEngineOptions options)
        : user_(user), options_(std::move(options)) {}

    ~DefaultClientEngine() override { Shutdown(); }
    DefaultClientEngine(const DefaultClientEngine&) = delete;
    DefaultClientEngine& operator=(const DefaultClientEngine&) = delete;

    bool Login(std::string_view userName, std::string_view password, std::string& message,
               const std::stop_token& stop, CUser::LoginOutcome& outcome) override {
        return user_.Login(userName, password, message, stop, &outcome);
    }

    int CheckGroupType(std::string_view userName, std::string_view password, std::string& message,
                       const std::stop_token& stop) override {
        return user_.CheckGroupType(userName, password, message, stop);
    }

    int NatMode() override { return GetNatMode(); }

    void SetVerificationResult(int32_t result) override { ravel::SetVerificationResult(result); }

    // The rule the engine's login hook applies: another process holds the account's message section.
    bool DesktopSideHolds() override {
        const UserSegments* segments = TheUserSegments();
        return segments != nullptr && segments->uiMessage.IsHeldElsewhere();
    }

    bool GetMyOutIP(std::string& address, const std::stop_token& stop) override {
        DetectionOptions detection;
        detection.stop = stop;
        int lanconn = 0;
        return ravel::GetMyOutIP(user_, address, lanconn, detection);
    }

    int IsNetworkNAT(const std::stop_token& stop) override {
        // The CPing runs its router test when made: only when the line is first classified. Calls are
        // serialised so the object is used by one thread at a time.
        const std::lock_guard guard(pingLock_);
        if (!ping_) {
            ping_ = std::make_unique<CPing>();
        }
        NetworkNatOptions nat;
        nat.stop = stop;
        return ravel::IsNetworkNAT(*ping_, nat);
    }

    bool SaveDomainChange(std::string& message, bool submit, bool check, const std::stop_token& stop,
                          SaveOutcome& outcome) override {
        return ravel::SaveDomainChange(user_, message, submit, check, stop, &outcome);
    }

    void SettleSubmission(SaveOutcome outcome) override { ravel::SettleSubmission(user_, outcome); }

    bool RefreshDomainList(std::string& message, const std::stop_token& stop) override {
        return ravel::RefreshDomainList(user_, message, stop);
    }

    // Bounded by the name server queries' own time-outs; it takes no stop token.
    int CheckDomainsInDns(const std::stop_token& /*stop*/) override {
        return ravel::CheckDomainsInDns(user_);
    }

    void StopConfirmation() override { ChangeConfirmation::Instance().Stop(); }

    int CheckYunParseUserStatus(const std::stop_token& stop) override {
        YunProxySupervisor* supervisor = TheYunProxySupervisor();
        return supervisor != nullptr ? supervisor->CheckYunParseUserStatus(stop) : kYunUserNoReply;
    }

    void SetCloudInfoChanged() override {
        if (YunProxySupervisor* supervisor = TheYunProxySupervisor()) {
            supervisor->SetReparseFlag();
        }
    }

    bool ProxyRunning() override {
        YunProxySupervisor* supervisor = TheYunProxySupervisor();
        return supervisor != nullptr && supervisor->ProxyPid() != 0;
    }

    void EndProxy() override {
        if (YunProxySupervisor* supervisor = TheYunProxySupervisor()) {
            supervisor->EndProxy();
        }
    }

    bool VpnUsable() override {
        // IsAvailable logs the module's state: asked once.
        std::call_once(vpnOnce_, [this] { vpnUsable_ = TheVPN().IsAvailable(); });
        return vpnUsable_;
    }

    bool IsVirtualAdapterInstalled() override { return TheVPN().IsVirtualAdapterInstalled() != 0; }

    void SetHaveAdapter(bool have) override { TheVPN().SetHaveAdapter(have ? 1 : 0); }

    // The module's logout is bounded by the wait it is given; a stop cannot cut it short.
    void LogOutVPN(int32_t value, const std::stop_token& /*stop*/) override { TheVPN().LogOutVPN(value); }

    void StartWorker(bool silent) override {
        const std::lock_guard guard(threadsLock_);
        StopWorkerLocked();
        WorkerOps ops = DefaultWorkerOps(user_);
        if (options_.onUiMessage) {
            ops.sendUiMessage = [send = std::move(ops.sendUiMessage),
                                 seen = options_.onUiMessage](int32_t code) {
                seen(code);
                send(code);
            };
        }
        MonitorOptions monitor;
        monitor.silent = silent || options_.silent;
        auto context = std::make_shared<MonitorContext>(user_, std::move(ops), monitor);
        StartMonitoring(context);
        watch_ = StartNetworkWatch(context);
    }

    void StopWorker() override {
        const std::lock_guard guard(threadsLock_);
        StopWorkerLocked();
    }

    bool ShouldShowHtml() override { return ravel::ShouldShowHtml(user_); }

    void StartShowHtml() override {
        const std::lock_guard guard(threadsLock_);
        if (page_.joinable()) {
            page_.join();  // short-lived: it only copies a record and sets a flag
        }
        page_ = StartShowHtmlThread(user_);
    }

    void Shutdown() override {
        const std::lock_guard guard(threadsLock_);
        StopWorkerLocked();
        ChangeConfirmation::Instance().Stop();
        if (page_.joinable()) {
            page_.join();
        }
        if (YunProxySupervisor* supervisor = TheYunProxySupervisor()) {
            supervisor->OnExit();
        }
    }

  private:
    // The watch goes first: it holds the context the monitor runs with.
    void StopWorkerLocked() {
        watch_.reset();
        user_.StopWorkerThread();
    }

    CUser& user_;
    const ClientEngineOptions options_;

    std::mutex pingLock_;
    std::unique_ptr<CPing> ping_;  // guarded by pingLock_

    std::once_flag vpnOnce_;
    bool vpnUsable_ = false;  // written once under vpnOnce_

    std::mutex threadsLock_;
    std::unique_ptr<os::NetWatch> watch_;  // guarded by threadsLock_
    std::jthread page_;                    // guarded by threadsLock_
};

}  // namespace

std::unique_ptr<IClientEngine> MakeDefaultClientEngine(CUser& user, ClientEngineOptions options) {
    return std::make_unique<DefaultClientEngine>(user, std::move(options));
}

}  // namespace ravel
