// The address refresh: RefreshAddress, SaveDomainChange under the submission lock, the settling of dirty
// marks, the wait pass's resubmission and RefreshDomainList.
#include "engine/account/refresh.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ipv4.h"
#include "base/text_util.h"
#include "engine/account/account_text.h"
#include "engine/account/confirmation.h"
#include "engine/account/login.h"
#include "engine/account/operation_log.h"
#include "engine/account/user.h"
#include "engine/nat/nat_mode.h"
#include "engine/net/current_server.h"
#include "engine/ui_post.h"
#include "platform/language.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/ddns_server_api.h"
#include "protocol/server_messages.h"

namespace ravel {
namespace {

constexpr std::string_view kNoServerNames = "域名解析失败！\n";
constexpr std::string_view kOtherSidCode = "05";  // the service holds another sid: logged in elsewhere
constexpr std::string_view kIpChangeEntry = "IP Change";

std::atomic<bool> g_useCurrentServerOnly{true};
std::atomic<bool> g_unanswered{false};

// One submission at a time: the text is built and sent under it.
std::mutex g_submissionLock;

std::mutex g_lastLock;
SubmissionRecord g_last;  // guarded by g_lastLock

void SetMessage(std::string& message, std::string_view text) {
    message = std::string(CutUtf8(text, kMaxMessageBytes));
}

std::string LoadStringIni(std::string_view key) {
    return LoadLanguageText("LoadStringini", key, "", 128);
}

// The request body as the report shows it: the login values that would let anyone submit are hidden.
std::string MaskedBody(std::string_view user, std::string_view text) {
    std::string body = "user_name=";
    body.append(user).append("&key=***&randText=***&domain=").append(text).append("&sid=***");
    return body;
}

void RememberSubmission(std::string body, std::string reply) {
    const std::lock_guard guard(g_lastLock);
    g_last.body = std::move(body);
    g_last.reply = std::move(reply);
}

// The submission steps after the expiry check, with the submission lock held.
// noServer is set when no server address was found (nothing was sent).
SaveOutcome Submit_nolock(CUser& user, const std::vector<std::string>& texts, std::string& reply,
                          std::string& message, const std::stop_token& stop, bool& noServer) {
    // The account's values, copied once for every text.
    const std::string userName = user.GetUserName();
    const LoginKeys keys = user.GetLoginKeys();
    if (userName.empty()) {
        return SaveOutcome::Nothing;
    }
    std::vector<std::string> servers;
    if (g_useCurrentServerOnly.load()) {
        // The web API client adds its stored-address entry itself.
        servers.push_back(GetCurrentServerAddress());
    } else if (user.BuildLoginServerList(userName, servers) == 0) {
        SetMessage(message, kNoServerNames);
        RAVEL_LOG(CUser, 2, "%s", std::string(kNoServerNames).c_str());
        noServer = true;
        return SaveOutcome::NoReply;
    }
    CDDNSServerApi api(servers);
    api.SetStopToken(stop);
    for (const std::string& text : texts) {
        const bool accepted =
            api.SubmitIPToServer(userName, keys.Key(), keys.RandText(), text, keys.Sid(), reply);
        RememberSubmission(MaskedBody(userName, text), reply);
        if (!accepted) {
            if (stop.stop_requested()) {
                RAVEL_LOG(CUser, 3, "SaveDomainChange stopped\n");
                return SaveOutcome::Stopped;
            }
            if (std::string_view(reply).substr(0, 2) == kOtherSidCode) {
                RAVEL_LOG(CUser, 2,
                          "SaveDomainChange strCommand strResult:%s  sid 和服务器上的不一样,可能异地登录\n",
                          reply.c_str());
                (void)CreateNoCache();
                (void)PostToUi(kMsgCommand, kCmdExit);
            } else if (g_useCurrentServerOnly.exchange(false)) {
                RAVEL_LOG(CUser, 3, "SaveDomainChange: later submissions use the login server list\n");
            }
        }
        RAVEL_LOG(CUser, 2, "SaveDomainChange strCommand strResult:%s\n", reply.c_str());
        if (!accepted) {
            return TrimSpaces(reply).empty() ? SaveOutcome::NoReply : SaveOutcome::Refused;
        }
    }
    return SaveOutcome::Accepted;
}

bool SaveDomainChange_nolock(CUser& user, std::string& message, bool submit, bool check,
                             const std::stop_token& stop, SaveOutcome& outcome) {
    outcome = SaveOutcome::Nothing;
    if (user._HaveExpiredDomain()) {
        RAVEL_LOG(CUser, 2, "SaveDomainChange:_HaveExpiredDomain return true\n");
        // Not silently: the user learns why nothing is published.
        SetMessage(message, ServerMessageText(kMsgDomainExpired));
        user.AddLogEntry(kLogFailure, message);
        outcome = SaveOutcome::Expired;
        return false;
    }
    const std::vector<std::string> texts = user.UnParseAll();
    if (!submit) {
        return true;
    }
    if (texts.empty()) {
        RAVEL_LOG(CUser, 2, "strDst is empty\n");
        return true;
    }
    std::string reply;
    bool noServer = false;
    outcome = Submit_nolock(user, texts, reply, message, stop, noServer);
    if (outcome == SaveOutcome::Nothing) {
        return true;
    }
    if (noServer) {
        return false;
    }
    if (!check) {
        return true;
    }
    if (outcome == SaveOutcome::Stopped) {
        return false;
    }
    std::string trimmed;
    CUtility::TrimText(reply, trimmed);
    if (trimmed.empty()) {
        SetMessage(message, ServerMessageText(kMsgNetworkErr));
        user.AddLogEntry(kLogFailure, message);
        return false;
    }
    std::string text;
    if (ErrorToClientMsg(trimmed, text)) {
        return true;
    }
    // A code the table does not know leaves no text of its own: the network text stands for it.
    SetMessage(message, text.empty() ? ServerMessageText(kMsgNetworkErr) : text);
    user.AddLogEntry(kLogFailure, message);
    return false;
}

// Reloads the switches of every named record and writes address with a dirty mark into those that follow
// this machine. The settings are read outside the account lock; the records are found again by name.
void WriteFollowingRecords(CUser& user, std::string_view address) {
    struct Named {
        std::string zone, host;
        bool served = false, localIP = false;
    };
    std::vector<Named> names;
    for (const auto& group : user.GetDomainGroups()) {
        if (!group) {
            continue;
        }
        for (const DomainRecord& record : group->records) {
            if (!record.IsFree()) {
                names.push_back({std::string(group->Name()), std::string(record.Host())});
            }
        }
    }
    for (Named& named : names) {
        CUtility::GetDomainOption(named.host + "." + named.zone, named.served, named.localIP);
    }
    auto account = user.Lock();
    for (const Named& named : names) {
        DomainRecord* record = account->FindDomain(named.zone, named.host);
        if (record == nullptr) {
            continue;  // the groups were replaced meanwhile
        }
        record->bServed = named.served ? 1 : 0;
        record->bLocalIP = named.localIP ? 1 : 0;
        if (named.localIP) {
            CopyToField(record->address, sizeof record->address, address);
            record->dirty = 1;
        }
    }
}

}  // namespace

bool SaveDomainChange(CUser& user, std::string& message, bool submit, bool check, const std::stop_token& stop,
                      SaveOutcome* outcome) {
    SaveOutcome result = SaveOutcome::Nothing;
    bool ok = false;
    {
        const std::lock_guard submission(g_submissionLock);
        ok = SaveDomainChange_nolock(user, message, submit, check, stop, result);
    }
    if (result == SaveOutcome::NoReply) {
        g_unanswered.store(true);
    } else if (result == SaveOutcome::Accepted || result == SaveOutcome::Refused) {
        g_unanswered.store(false);
    }
    if (outcome != nullptr) {
        *outcome = result;
    }
    return ok;
}

void SettleSubmission(CUser& user, SaveOutcome outcome) {
    if (outcome == SaveOutcome::Stopped) {
        return;
    }
    if (!user.IsFreeAccount() || outcome == SaveOutcome::NoReply) {
        (void)ConfirmSaveDomainChange(user);
        return;
    }
    user.ClearDirtyFlags();
}

bool RefreshAddress(CUser& user, std::string_view newAddress, std::string_view vpnAddress,
                    const std::stop_token& stop) {
    const bool freeAccount = user.IsFreeAccount();
    const void* statusTexts = &user.Lock()->statusTexts;
    RAVEL_LOG(CUser, 2, "pServicStatus[%p] \n", statusTexts);
    const int mode = GetNatMode();
    const std::string published = user.GetStatusText(kStatusAddress);
    std::string_view compared;
    switch (mode) {
        case kNatModeNone:
            RAVEL_LOG(CUser, 2, "externalIP[%s] newIP[%s] \n", published.c_str(),
                      std::string(newAddress).c_str());
            compared = newAddress;
            break;
        case kNatModeUser:
            compared = vpnAddress;
            break;
        case kNatModeNoClient:
        case kNatModeYunClient:
            compared = newAddress;
            break;
        default:
            return false;
    }
    // The address written into the records and the one kept in slot 4.
    const std::string_view recordAddress = mode == kNatModeUser ? vpnAddress : newAddress;
    const std::string_view slotAddress =
        (mode == kNatModeUser || mode == kNatModeNoClient) ? vpnAddress : newAddress;
    if (!IsDottedIPv4(recordAddress) || !IsDottedIPv4(slotAddress)) {
        RAVEL_LOG(CUser, 3,
                  "RefreshAddress refused: not a dotted IPv4 address newIP[%s] vpnIP[%s] mode[%d]\n",
                  std::string(newAddress).c_str(), std::string(vpnAddress).c_str(), mode);
        return false;
    }
    if (published == compared) {
        return false;
    }

    RAVEL_LOG(CUser, 2, "Enter pServicStatus[%p] \n", statusTexts);
    user.SetStatusText(kStatusAddress, slotAddress);
    if (!user.Lock()->groups[0]) {
        std::string ignored;
        (void)RefreshDomainList(user, ignored, stop);
    }
    WriteFollowingRecords(user, recordAddress);

    bool success = true;
    if (mode != kNatModeNoClient && mode != kNatModeYunClient) {
        if (freeAccount) {
            RAVEL_LOG(CUser, 2, "This is free customer, now try to save domain change\n");
        } else {
            RAVEL_LOG(CUser, 2, "This is VIP customer, now try to save domain change\n");
        }
        std::string message;
        SaveOutcome outcome = SaveOutcome::Nothing;
        (void)SaveDomainChange(user, message, true, true, stop, &outcome);
        SettleSubmission(user, outcome);
        success = outcome == SaveOutcome::Accepted || outcome == SaveOutcome::Nothing;
    }
    if (success) {
        user.SetStatusText(kStatusConnection, LoadStringIni("IDS_SUCCESS_CONN"));
    }
    user.AddLogEntry(kLogEvent, kIpChangeEntry);
    (void)PostToUi(kMsgRedraw);
    return true;
}

bool ResubmitUnansweredChanges(CUser& user, const std::stop_token& stop) {
    // Also while a confirmation thread waits out its cycle: the reason of the lost reply (a route not yet
    // back after an address change, a server restarting) is usually gone by the next pass, which the
    // network watch brings at once; the new submission restarts the confirmation.
    if (!g_unanswered.load()) {
        return false;
    }
    std::string fullName;
    int natChannel = 0;
    if (!user.GetOneDirtyDomain(fullName, natChannel)) {
        g_unanswered.store(false);  // nothing left to send
        return false;
    }
    RAVEL_LOG(CUser, 2, "ResubmitUnansweredChanges: the last submission got no reply, sending again\n");
    std::string message;
    SaveOutcome outcome = SaveOutcome::Nothing;
    (void)SaveDomainChange(user, message, true, true, stop, &outcome);
    SettleSubmission(user, outcome);
    return true;
}

bool HasUnansweredChanges() {
    return g_unanswered.load();
}

bool RefreshDomainList(CUser& user, std::string& message, const std::stop_token& stop) {
    const std::string userName = user.GetUserName();
    const LoginKeys keys = user.GetLoginKeys();
    std::string reply;
    bool answered = false;
    {
        CDDNSServerApi api({GetCurrentServerAddress()});
        api.SetStopToken(stop);
        answered = api.GetDomainList(userName, keys.Key(), keys.RandText(), reply);
    }
    if (!answered) {
        SetMessage(message, ServerMessageText(kMsgNetworkErr));
        user.AddLogEntry(kLogFailure, message);
        return false;
    }
    // The key and randText stay out of the log.
    const std::string command = "/client_getDomainList.php?user_name=" + userName + "&key=***&randText=***";
    RAVEL_LOG(CUser, 2, "RefreshDomainList strCommand:%s \n\t\tstrResult:%s\n", command.c_str(),
              reply.c_str());
    std::string text;
    if (!ErrorToClientMsg(reply, text)) {
        SetMessage(message, text.empty() ? ServerMessageText(kMsgNetworkErr) : text);
        user.AddLogEntry(kLogFailure, message);
        return false;
    }
    // The list arrived: only now are the old groups replaced (an empty list empties them).
    DomainGroups groups;
    bool clearExpired = false;
    (void)ParseDomainList(reply, groups, clearExpired, &CUtility::GetDomainOption);
    auto account = user.Lock();
    account->groups = groups;
    if (clearExpired) {
        account->expiredMark = false;
    }
    return true;
}

bool UseCurrentServerOnly() {
    return g_useCurrentServerOnly.load();
}

SubmissionRecord LastSubmission() {
    const std::lock_guard guard(g_lastLock);
    return g_last;
}

void ResetRefreshState() {
    g_useCurrentServerOnly.store(true);
    g_unanswered.store(false);
    const std::lock_guard guard(g_lastLock);
    g_last = {};
}

}  // namespace ravel
