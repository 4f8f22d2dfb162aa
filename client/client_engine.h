// What the client's controller asks of the engine, behind one interface: the login and the group check,
// the NAT kind, detection, saves and their settling, the domain list, the repair check, the cloud proxy,
// the VPN module, and the account's threads (monitor and worker, notice page, change confirmation).
// DefaultClientEngine binds it to the engine's real objects; the controller's tests use a scripted fake.
//
// Every call that can take time takes a stop token (the queue's exit token) and is bounded by its own
// time-outs. The controller calls them on a helper thread of its own while it goes on dispatching, so no
// call is made while holding the account lock. The account's data itself (groups, status texts, login
// values) is read and changed through CUser directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/account/refresh.h"
#include "engine/account/user.h"

namespace ravel {

struct UserSegments;

class IClientEngine {
  public:
    virtual ~IClientEngine() = default;

    // ---- login (CUser::Login, CheckGroupType) ----
    // Logs userName in; outcome tells a refusal from a network failure and a stop.
    virtual bool Login(std::string_view userName, std::string_view password, std::string& message,
                       const std::stop_token& stop, CUser::LoginOutcome& outcome) = 0;
    // 1 when the group check passes, else 0 with message set.
    virtual int CheckGroupType(std::string_view userName, std::string_view password, std::string& message,
                               const std::stop_token& stop) = 0;
    // The NAT kind set by the NAT steps: -1 none, 0, 1 or 2.
    virtual int NatMode() = 0;
    // The phone-verification result (WM_RAVEL_VERIFYSUCCESS 1, WM_RAVEL_VERIFYFAILED 2).
    virtual void SetVerificationResult(int32_t result) = 0;
    // True while another process (the desktop side) holds the account's "UIMessageEvent" open.
    virtual bool DesktopSideHolds() = 0;

    // ---- detection ----
    // GetMyOutIP: a dotted IPv4 address when true.
    virtual bool GetMyOutIP(std::string& address, const std::stop_token& stop) = 0;
    // IsNetworkNAT with the controller's CPing: 0, 1 or 2.
    virtual int IsNetworkNAT(const std::stop_token& stop) = 0;

    // ---- saves, domain list, repair check ----
    virtual bool SaveDomainChange(std::string& message, bool submit, bool check, const std::stop_token& stop,
                                  SaveOutcome& outcome) = 0;
    // What becomes of the dirty marks after a save (free account: cleared; paid: confirmation starts).
    virtual void SettleSubmission(SaveOutcome outcome) = 0;
    virtual bool RefreshDomainList(std::string& message, const std::stop_token& stop) = 0;
    // The repair's check: 1 when the service's name servers answer every local record with its address,
    // 0 when one does not, -1 when no check can be made.
    virtual int CheckDomainsInDns(const std::stop_token& stop) = 0;
    // Stops and joins the change confirmation thread.
    virtual void StopConfirmation() = 0;

    // ---- cloud proxy (NAT kind 2) ----
    // CheckYunParseUserStatus: 0 online, 2 not, 1 no reply.
    virtual int CheckYunParseUserStatus(const std::stop_token& stop) = 0;
    // WM_RAVEL_YUNINFOCHANGE: the proxy's mapping is to be read again.
    virtual void SetCloudInfoChanged() = 0;
    // True while the proxy client this process started runs.
    virtual bool ProxyRunning() = 0;
    // Ends the proxy client this process started (SIGTERM, then SIGKILL, reaped).
    virtual void EndProxy() = 0;

    // ---- VPN module ----
    // All of the module's entries are bound.
    virtual bool VpnUsable() = 0;
    // The module answers that its virtual adapter is installed (a module without the entry: false).
    virtual bool IsVirtualAdapterInstalled() = 0;
    virtual void SetHaveAdapter(bool have) = 0;
    // LogOutVPN with the value (3000 at exit), bounded.
    virtual void LogOutVPN(int32_t value, const std::stop_token& stop) = 0;

    // ---- the account's threads ----
    // Stops the monitor and worker of the account (joined) and starts new ones, with the network watch.
    virtual void StartWorker(bool silent) = 0;
    // Stops and joins the monitor, its worker and the network watch.
    virtual void StopWorker() = 0;
    // The notice page is due after this login (info code and root "vendor").
    virtual bool ShouldShowHtml() = 0;
    // Runs the notice page on a short-lived thread of the engine's (joined by Shutdown).
    virtual void StartShowHtml() = 0;
    // Stops and joins every thread the engine runs for the controller (worker, watch, confirmation, page)
    // and ends the proxy client. Safe to call more than once.
    virtual void Shutdown() = 0;
};

struct ClientEngineOptions {
    bool silent = false;  // the worker runs no update schedule
    // Called with every code the worker sends through "UIMessageEvent", before it is sent (on the
    // worker's thread). Optional.
    std::function<void(int32_t code)> onUiMessage;
};

// The engine's real objects for user (CUser::Instance() in the program): login, NAT steps, detection with
// a CPing of its own, refresh, confirmation, the proxy supervisor (TheYunProxySupervisor), TheVPN(), the
// monitor with DefaultWorkerOps and the network watch. The section set is the process's (TheUserSegments).
std::unique_ptr<IClientEngine> MakeDefaultClientEngine(CUser& user, ClientEngineOptions options = {});

}  // namespace ravel
