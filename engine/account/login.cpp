// CUser::Login and its paid-server variant: binding the servers, the login request, the paid retry, the
// phone verification, storing a successful login, the failure messages and the log lines; the hooks and
// the verification result.
#include "engine/account/login.h"
#include "base/stop_wait.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text_util.h"
#include "engine/account/account_text.h"
#include "engine/account/operation_log.h"
#include "engine/account/user.h"
#include "engine/net/adapter_binding.h"
#include "engine/net/current_server.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/ddns_server_api.h"
#include "protocol/server_messages.h"

namespace ravel {
namespace {

using Outcome = CUser::LoginOutcome;

constexpr std::chrono::milliseconds kVerifyPoll{100};
constexpr std::string_view kNoServerNames = "域名解析失败！\n";
constexpr std::string_view kVerifyCode = "05";  // the service asks for a phone verification

std::atomic<int32_t> g_verifyResult{0};

std::mutex g_hooksLock;
LoginHooks g_hooks;  // guarded by g_hooksLock

bool DefaultDesktopSideHolds() {
    const UserSegments* segments = TheUserSegments();
    return segments != nullptr && segments->uiMessage.HasData();
}

// The hooks in force, with the defaults filled in.
LoginHooks CurrentHooks() {
    LoginHooks hooks;
    {
        const std::lock_guard guard(g_hooksLock);
        hooks = g_hooks;
    }
    if (!hooks.clearNatState) {
        hooks.clearNatState = [] {};
    }
    if (!hooks.natStep) {
        hooks.natStep = [](char, const std::stop_token&) {};
    }
    if (!hooks.desktopSideHolds) {
        hooks.desktopSideHolds = DefaultDesktopSideHolds;
    }
    return hooks;
}

// The one place where login makes its web API client (the stop token is for its requests).
std::unique_ptr<CDDNSServerApi> NewServerApi(const std::vector<std::string>& servers,
                                             const std::stop_token& stop) {
    auto api = std::make_unique<CDDNSServerApi>(servers);
    api->SetStopToken(stop);
    return api;
}

// Which of the two logins runs.
enum class Route { Normal, Paid };

// One login over one server list. Holds no lock of its own; the account lock is taken only by the CUser
// members it calls, never across a request or a wait.
class LoginRun {
  public:
    LoginRun(CUser& user, Route route, std::string_view userName, std::string_view password,
             std::string& message, const std::stop_token& stop)
        : user_(user),
          normal_(route == Route::Normal),
          userName_(userName),
          password_(password),
          message_(message),
          stop_(stop),
          hooks_(CurrentHooks()) {}

    Outcome Run();

  private:
    const char* Name() const { return normal_ ? "CUser::Login" : "CUser::LoginFromServersForPaiedUsers"; }
    void SetMessage(std::string_view text) { message_ = std::string(CutUtf8(text, kMaxMessageBytes)); }
    Outcome Stopped(const char* where);
    // No server gave a result code: the paid retry (normal login) or the network failure.
    Outcome RequestFailed();
    // A reply with a result code other than success; text is what ErrorToClientMsg made of it.
    Outcome Refused(const std::string& text);
    // The phone verification of a "05" reply: Ok to go on, otherwise how the login ends.
    Outcome WaitForVerification();
    // Stores a successful login from the reply without its code; verified: after a phone verification.
    Outcome Succeed(const std::string& reply, bool verified);

    CUser& user_;
    const bool normal_;
    const std::string_view userName_;
    const std::string_view password_;
    std::string& message_;
    const std::stop_token& stop_;
    const LoginHooks hooks_;
    std::vector<std::string> servers_;
};

Outcome LoginRun::Run() {
    message_.clear();
    InstallEngineHostResolver();
    RAVEL_LOG(CUser, 2, "%s\t\n", Name());
    const bool found =
        normal_ ? user_.BuildLoginServerList(userName_, servers_) > 0 : CUser::BuildPaidServerList(servers_);
    if (!found) {
        SetMessage(kNoServerNames);
        if (normal_) {
            RAVEL_LOG(CUser, 5, "CUser::Login\t域名解析失败！\n");
        } else {
            RAVEL_LOG(CUser, 1, "CUser::LoginFromServersForPaiedUsers\t域名解析失败！\n");
        }
        return Outcome::Network;
    }
    if (stop_.stop_requested()) {
        return Stopped("before the request");
    }

    const std::shared_ptr<AdapterCache> adapters = AccountAdapters(user_);
    RemoveAdaptorBindedAddress(*adapters, servers_, userName_);
    BindServersToAdaptor(*adapters, userName_, servers_);
    std::string reply;
    bool answered = false;
    std::string answering;
    {
        const auto api = NewServerApi(servers_, stop_);
        answered = api->Login(userName_, password_, ConsumeNoCache(), reply);
        answering = api->CurrentServerAddress();
    }
    if (!answered) {
        return RequestFailed();
    }

    // The server that answered stays the current server until the next answered login request.
    SetCurrentServerAddress(answering);
    m_CurSvrIpAndAdaptor.SetServerIp(answering);
    RemoveOtherServerRoutes(servers_, answering);
    if (normal_) {
        RAVEL_LOG(CUser, 1, "CUser::Login CurrentResquestServerIP Is[%s] \n", answering.c_str());
    } else {
        RAVEL_LOG(CUser, 2, "m_CurSvrIpAndAdaptor.sServerIp:%s\n", m_CurSvrIpAndAdaptor.ServerIp().c_str());
        RAVEL_LOG(CUser, 1, "CUser::LoginFromServersForPaiedUsers CurrentResquestServerIP Is[%s] \n",
                  answering.c_str());
    }

    const bool verifyAsked = normal_ && std::string_view(reply).substr(0, 2) == kVerifyCode;
    std::string text;
    if (ErrorToClientMsg(reply, text)) {
        return Succeed(reply, false);
    }
    if (verifyAsked) {
        const Outcome verified = WaitForVerification();
        return verified == Outcome::Ok ? Succeed(reply, true) : verified;
    }
    return Refused(text);
}

Outcome LoginRun::Stopped(const char* where) {
    message_.clear();
    RAVEL_LOG(CUser, 3, "%s stopped %s\n", Name(), where);
    return Outcome::Stopped;
}

Outcome LoginRun::RequestFailed() {
    // No server answered: none of the routes is needed any more (also not during the paid retry, which
    // binds its own list).
    RemoveOtherServerRoutes(servers_, {});
    if (stop_.stop_requested()) {
        return Stopped("during the request");
    }
    const bool tryPaid = normal_ && user_.Lock()->tryPaidServers;
    if (tryPaid && user_.IsPaidAccount(userName_, stop_)) {
        // Only the retry's outcome is reported, not the free servers' failure.
        CUser::LoginOutcome outcome = Outcome::Network;
        (void)user_.LoginFromServersForPaiedUsers(userName_, password_, message_, stop_, &outcome);
        return outcome;
    }
    if (stop_.stop_requested()) {
        return Stopped("before the paid retry");
    }
    SetMessage(ServerMessageText(kMsgNetworkErr));
    user_.AddLogEntry(kLogFailure, message_);
    if (normal_) {
        RAVEL_LOG(CUser, 4, "CUser::Login Faile[%s]! \n", message_.c_str());
    } else {
        RAVEL_LOG(CUser, 5, "CUser::LoginFromServersForPaiedUsers1 [%s]\n", message_.c_str());
    }
    return Outcome::Network;
}

Outcome LoginRun::Refused(const std::string& text) {
    SetMessage(text.empty() ? ServerMessageText(kMsgNetworkErr) : text);
    user_.AddLogEntry(kLogFailure, message_);
    if (normal_) {
        RAVEL_LOG(CUser, 4, "CUser::Login Faile[%s]! \n", message_.c_str());
    } else {
        RAVEL_LOG(CUser, 5, "CUser::LoginFromServersForPaiedUsers1 [%s]\n", message_.c_str());
    }
    return Outcome::Refused;
}

Outcome LoginRun::WaitForVerification() {
    RAVEL_LOG(CUser, 1, "CUser::Login Wait PhoneNumber Verify Result! \n");
    message_.clear();
    if (UserSegments* segments = TheUserSegments(); segments != nullptr) {
        (void)SendUIMessage(segments->uiMessage, WM_RAVEL_NEED_VERIFY, stop_);
    }
    int32_t result = 0;
    while ((result = GetVerificationResult()) == 0) {
        if (stop_.stop_requested()) {
            return Stopped("waiting for the phone verification");
        }
        if (!hooks_.desktopSideHolds()) {
            // Nobody can answer: a silent client must not wait for ever.
            RAVEL_LOG(CUser, 3,
                      "CUser::Login Wait PhoneNumber Verify Result Faile! no desktop side holds "
                      "UIMessageEvent\n");
            return Outcome::Refused;
        }
        (void)SleepUnlessStopped(stop_, kVerifyPoll);
    }
    if (result == 1) {
        return Outcome::Ok;
    }
    (void)PostToUi(kMsgCommand, kCmdExit);
    RAVEL_LOG(CUser, 3, "CUser::Login Wait PhoneNumber Verify Result Faile! \n");
    return Outcome::Refused;
}

Outcome LoginRun::Succeed(const std::string& reply, bool verified) {
    hooks_.clearNatState();
    // The user first: the groups' switches are read from that account's settings.
    user_.SetLoggedInUser(userName_, password_);
    LoginKeys keys;
    ravel::ParseLoginKeys(reply, keys);
    DomainGroups groups;
    bool clearExpired = false;
    const bool parsed = ravel::ParseDomainList(reply, groups, clearExpired, &CUtility::GetDomainOption);
    {
        // Stored at once, so that no reader sees the new values with the old groups.
        auto account = user_.Lock();
        account->loginKeys = keys;
        if (parsed) {
            account->groups = groups;
        }
        // This reply alone decides whether the account has expired, whatever an earlier login cleared.
        account->expiredMark = !clearExpired;
    }
    if (UserSegments* segments = TheUserSegments(); segments != nullptr) {
        (void)segments->userCheckID.Write(0, keys);
    }
    CUtility::EnsureRegistryRoot();
    CUtility::SetRegistryValue(userName_, reg::kVu, user_.IsFreeAccount() ? "0" : "1");
    if (!verified && IsTdproProcess()) {
        auto account = user_.Lock();
        if (account->loginKeys.key[0] != '\0') {
            account->loginKeys.key[1] = '4';
        }
    }
    user_.AddLogEntry(kLogEvent, ServerMessageText(kMsgUserLogin));
    if (user_.ExpiredMark()) {
        SetMessage(ServerMessageText(kMsgDomainExpired));
        user_.FreeDomainGroups();
        if (!normal_) {
            RAVEL_LOG(CUser, 5, "CUser::LoginFromServersForPaiedUsers Have Expired Domain![%s]\n",
                      message_.c_str());
        } else if (verified) {
            RAVEL_LOG(CUser, 4, "CUser::Login Have Expired Domain1! \n");
        } else {
            RAVEL_LOG(CUser, 4, "CUser::Login Have Expired Domain2[%s]! \n", message_.c_str());
        }
        return Outcome::Refused;
    }
    if (!verified) {
        const char rank = user_.Lock()->loginKeys.key[1];
        if (rank == '4' || rank == '5' || rank == '6') {
            hooks_.natStep(rank, stop_);
        }
    }
    return Outcome::Ok;
}

bool Finish(Outcome result, CUser::LoginOutcome* outcome) {
    if (outcome != nullptr) {
        *outcome = result;
    }
    return result == Outcome::Ok;
}

}  // namespace

void SetLoginHooks(LoginHooks hooks) {
    const std::lock_guard guard(g_hooksLock);
    g_hooks = std::move(hooks);
}

void SetVerificationResult(int32_t result) {
    g_verifyResult.store(result);
}

int32_t GetVerificationResult() {
    return g_verifyResult.load();
}

bool CUser::Login(std::string_view userName, std::string_view password, std::string& message,
                  const std::stop_token& stop, LoginOutcome* outcome) {
    return Finish(LoginRun(*this, Route::Normal, userName, password, message, stop).Run(), outcome);
}

bool CUser::LoginFromServersForPaiedUsers(std::string_view userName, std::string_view password,
                                          std::string& message, const std::stop_token& stop,
                                          LoginOutcome* outcome) {
    return Finish(LoginRun(*this, Route::Paid, userName, password, message, stop).Run(), outcome);
}

bool CUser::IsPaidAccount(std::string_view userName, const std::stop_token& stop) {
    std::vector<std::string> servers;
    (void)BuildPaidServerList(servers);  // none: the web API client uses the main host names
    if (stop.stop_requested()) {
        return false;
    }
    const auto api = NewServerApi(servers, stop);
    return api->QueryIsPaiedUser(userName, userName);
}

}  // namespace ravel
