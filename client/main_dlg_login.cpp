// The main window controller: the credentials of the command line, the login and the re-login, the
// user combo box, and the refresh routines that copy the account into the view and the shared sections.
#include <cstdio>
#include <string>
#include <utility>

#include "base/text_util.h"
#include "client/main_dlg_impl.h"
#include "engine/account/user.h"
#include "ipc/segment_records.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/language.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Byte limit for a user name taken from the command line or the account argument. LowerUserName
// cuts a longer name down to this size; it does not refuse it.
constexpr size_t kMaxUserNameBytes = 127;

// The name is cut first and then lowercased, so slot 0, the profile lookup and the stored
// credentials all see the same form. For example, "Alice" becomes "alice".
std::string LowerUserName(std::string_view text) {
    std::string name(CutUtf8(text, kMaxUserNameBytes));
    CUtility::ToLowerInPlace(name);
    return name;
}

// Reads a text from the "LoadStringini" section of the language texts, with "" as the fallback.
// AccountKindText and BuildTreeModel take their labels from here.
std::string LoadStringini(const char* key) {
    return LoadLanguageText("LoadStringini", key, "");
}

// Used as the unread test of WaitForDesktop. The slot still holds a login result, so the status
// and domain-list codes wait before they replace it.
bool LoginPending(int32_t value) {
    return value == WM_RAVEL_LOGIN_SUCCESS || value == WM_RAVEL_LOGIN_FAILED;
}

}  // namespace

// ---- the shared state slot ---------------------------------------------------------------------------

void CTarselFreeDlg::Impl::WaitForDesktop(const std::function<bool(int32_t)>& unread, int maxSteps) {
    // With no shared sections there is no slot and no reader, so there is nothing to wait for.
    if (segments == nullptr) {
        return;
    }
    // Only a desktop side that holds the section reads it: without one there is nobody to wait for.
    // The wait does not dispatch (a refresh must not run inside a refresh), so it takes the termination
    // signals itself at every step: a SIGTERM ends it as the exit command would.
    (void)WaitUIMessage(
        segments->uiMessage,
        [&](int32_t value) {
            queue.TakePendingSignals();
            // The wait goes on only while both tests hold: the caller's unread test on the slot's
            // value, and a desktop side that still holds the section. Either one turning false
            // ends the wait, and so do maxSteps steps of uiStep or the exit token.
            return unread(value) && engine.DesktopSideHolds();
        },
        maxSteps, queue.ExitToken(), options.uiStep);
}

// Writes code into the uiMessage slot and then reports it through options.uiMessageSent. With no
// sections, nothing is written and nothing is reported.
void CTarselFreeDlg::Impl::SendUi(int32_t code) {
    if (segments == nullptr) {
        return;
    }
    // Without a desktop side nobody reads the slot: the code replaces the last one at once, without the
    // step's wait (even an empty wait costs the thread a sleep).
    const bool sent = engine.DesktopSideHolds()
                          ? SendUIMessage(segments->uiMessage, code, queue.ExitToken(), options.uiStep)
                          : segments->uiMessage.HasData() && segments->uiMessage.WriteInt(code);
    // When nothing was written, the miss is logged and uiMessageSent is not called. The listener
    // therefore hears only of codes that reached the slot.
    if (!sent) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::SendUi no state slot for code[%d]\n", code);
        return;
    }
    if (options.uiMessageSent) {
        options.uiMessageSent(code);
    }
}

// LoginFailed calls this before it sends WM_RAVEL_LOGIN_FAILED. The text is then already in its
// section when the code arrives. A failed write is ignored.
void CTarselFreeDlg::Impl::WriteMessageBox(std::string_view text) {
    if (segments != nullptr) {
        (void)segments->messageBox.WriteText(text);
    }
}

// ---- credentials -------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::TakeCommandLineCredentials() {
    // Fills commandLineUser and commandLinePassword. OnButtonLogin uses them for the automatic
    // login and whenever the panel's fields are locked.
    RAVEL_LOG(Ravel, 3, "CTarselFreeDlg::OnInitDialog 获取参数信息\n");
    std::string name;
    std::string pass;
    // With three or more arguments, the credentials come from options and are handed to the
    // service through slot 0 and the password section. With fewer, the name comes from
    // accountArgument and the password from the saved profile or the shared section.
    if (options.argumentCount >= 3) {
        RAVEL_LOG(Ravel, 3,
                  "CTarselFreeDlg::OnInitDialog called by another program (Quillet), expects: -silent "
                  "<username> <password>\n");
        // Only the name is cut and lowercased; the password is kept exactly as given.
        name = LowerUserName(options.commandLineUser);
        pass = options.commandLinePassword;
        // The service's slot sections exist only while the service runs; the client never makes them.
        if (segments != nullptr && segments->slot0.processID.HasData() &&
            segments->slot0.username.HasData() && segments->slot0.password.HasData()) {
            (void)segments->slot0.processID.WriteInt(static_cast<int32_t>(os::CurrentProcessId()));
            (void)segments->slot0.username.WriteText(name);
            (void)segments->slot0.password.WriteText(pass);
        } else {
            RAVEL_LOG(Ravel, 2,
                      "CTarselFreeDlg::OnInitDialog no service slot sections: user [%s] not handed over\n",
                      name.c_str());
        }
        // The password section is checked on its own. It can be written even when the slot-0
        // sections were missing and the handover above was skipped.
        if (segments != nullptr && segments->ddnsPassword.HasData()) {
            (void)segments->ddnsPassword.WriteText(pass);
        }
    } else {
        // Started by the service (or the shortcut): the account's saved password, else the one the
        // service handed over in its section.
        name = LowerUserName(options.accountArgument);
        // Reads as "" when there are no sections, so only the profile can supply a password then.
        const std::string sharePassword =
            segments != nullptr ? segments->ddnsPassword.ReadText() : std::string();
        const std::optional<ProfileRecord> profile = FindUserProfile(name);
        const std::string profilePassword = profile ? std::string(profile->Password()) : std::string();
        // The profile's saved password wins when it is non-empty. For example, profile "" and
        // section "abc" gives "abc"; profile "xyz" gives "xyz" whatever the section holds.
        pass = !profilePassword.empty() ? profilePassword : sharePassword;
        RAVEL_LOG(Ravel, 3, "CTarselFreeDlg::OnInitDialog username = [%s] sharePasswd = [%s] passwd = [%s]\n",
                  name.c_str(), Masked(sharePassword), Masked(profilePassword));
    }
    // Both slots are reset to 0 on either path. Later tests on the slot's value (nonzero, or a
    // pending login result) therefore start from an empty slot.
    if (segments != nullptr) {
        (void)segments->exeMessage.WriteInt(0);
        (void)segments->uiMessage.WriteInt(0);
    }
    // The values are stored even when empty. HasCommandLineCredentials is true when either one is
    // non-empty.
    commandLineUser = name;
    commandLinePassword = pass;
    RAVEL_LOG(Ravel, 3, "CTarselFreeDlg::OnInitDialog Get Passwd  username = [%s] ,passwd = [%s]\n",
              commandLineUser.c_str(), Masked(commandLinePassword));
}

// ---- login -------------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::OnButtonLogin(bool automatic) {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin \n");
    queue.KillTimer(kTimerLoginRetry);  // this login replaces a retry that was due
    // The automatic login (start, retries) goes with the command line's credentials; a login from the
    // panel with what the user typed there, unless the panel's fields are locked (the suite's credentials).
    if (!automatic) {
        // This read waits for the GUI thread. The panel's values are kept in the fields even when
        // the command line's credentials replace the name and password just below.
        const LoginFields fields = view.GetLoginFields();
        userName = fields.userName;
        password = fields.password;
        rememberPassword = fields.rememberPassword;
    }
    // For example, a manual login with a locked panel still uses commandLineUser. If both
    // command-line values are empty, the login uses whatever userName and password hold.
    if (HasCommandLineCredentials() && (automatic || credentialsLocked)) {
        userName = commandLineUser;
        password = commandLinePassword;
    }

    // Filled on the helper thread and read only after RunLong has joined it. outcome starts as
    // Network; that value stands if Login leaves it untouched, and LoginFailed then treats the
    // failure as retryable.
    struct Result {
        bool loggedIn = false;
        int group = 0;
        CUser::LoginOutcome outcome = CUser::LoginOutcome::Network;
        std::string message;
    };
    // The lambda captures name and password by copy. Field changes made by messages dispatched
    // during the wait do not alter what is sent.
    Result r = RunLong([this, name = userName, pass = password](const std::stop_token& stop) {
        Result out;
        out.loggedIn = engine.Login(name, pass, out.message, stop, out.outcome);
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin Login[%d]\n", out.loggedIn ? 1 : 0);
        if (out.loggedIn && !stop.stop_requested()) {
            // The group check runs only after a successful login that no exit has interrupted. In
            // every other case group stays 0.
            out.group = engine.CheckGroupType(name, pass, out.message, stop);
            RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin CheckGroupType:[%d]\n", out.group);
        }
        return out;
    });
    // On exit the result is dropped whole: loginFinished is not called, no UI code is sent and no
    // retry timer is set.
    if (Stopping()) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin stopped by the exit\n");
        return;
    }
    // Only group 1 counts as logged in. A login the server accepted with any other group is
    // reported as Refused, so no retry follows. For example, loggedIn true with group 0 gives
    // Refused.
    const bool loggedIn = r.loggedIn && r.group == 1;
    const CUser::LoginOutcome outcome = r.loggedIn && !loggedIn ? CUser::LoginOutcome::Refused : r.outcome;
    if (options.loginFinished) {
        options.loginFinished(loggedIn, outcome);
    }
    if (loggedIn) {
        // A success resets the backoff. A later network failure then starts again from the
        // shortest delay.
        retryDelay = options.retryFirst;
        LoginSucceeded();
    } else {
        LoginFailed(r.message, outcome, automatic);
    }
    RAVEL_LOG(Ravel, 1, "CTarselFreeDlg::OnButtonLogin Finish\n");
}

// The rank is the second character of InfoCode. Rank '0' returns the free-user text at once. Ranks
// '1' to '3' pick a kind text, and a NatMode of 0, 1 or 2 then replaces it. For example, rank '2'
// with NatMode 1 gives IDS_NATNOCLIENT; an unknown rank with mode -1 gives "".
std::string CTarselFreeDlg::Impl::AccountKindText() {
    // The code is copied into a string while the temporary returned by Lock() still lives, so the
    // copy stays valid after the statement.
    const std::string info(user.Lock()->InfoCode());
    const char rank = info.size() > 1 ? info[1] : '\0';
    if (rank == '0') {
        return LoadStringini("IDS_FREEUSER");
    }
    std::string kind;
    if (rank == '1') {
        kind = LoadStringini("IDS_VIPUSER");
    } else if (rank == '2') {
        kind = LoadStringini("IDS_PERSONALUSER");
    } else if (rank == '3') {
        kind = LoadStringini("IDS_ENTERPRISEUSER");
    }
    switch (engine.NatMode()) {
        case 0:
            kind = LoadStringini("IDS_NATUSER");
            break;
        case 1:
            kind = LoadStringini("IDS_NATNOCLIENT");
            break;
        case 2:
            kind = LoadStringini("IDS_NATYUNCLIENT");
            break;
        default:
            break;
    }
    return kind;
}

// Dispatches the queue in slices of at most uiStep. It stops when the shared-message thread clears
// waitForUi, on exit, when the desktop side lets go, or once waitForUiLimit has passed. Because
// the flag stays cleared, a second call returns at once.
void CTarselFreeDlg::Impl::WaitForUi() {
    // Bounded, ended by the exit, and only while a desktop side is there to send WM_RAVEL_WAIT_UI.
    const auto deadline = std::chrono::steady_clock::now() + options.waitForUiLimit;
    while (waitForUi.load() && !Stopping() && engine.DesktopSideHolds()) {
        // The remaining time is rounded up, so 0.4 ms left counts as 1 ms and gets one last short
        // slice instead of ending the wait early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin no WM_RAVEL_WAIT_UI in time\n");
            return;
        }
        (void)queue.DispatchUntil([this] { return !waitForUi.load(); }, std::min(left, options.uiStep));
    }
}

void CTarselFreeDlg::Impl::LoginSucceeded() {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin Login Success\n");
    if (!options.silent) {
        // In silent mode this wait is skipped. Otherwise it waits until the slot reads 0 (the last
        // code was taken) or for at most loginWaitSteps steps.
        WaitForDesktop([](int32_t value) { return value != 0; }, options.loginWaitSteps);
    }

    // A VPN account needs the module's virtual adapter; the desktop side installs it.
    const std::string usePptp =
        CUtility::GetRegistryValue(reg::kVpnClientKey, reg::kUsePPTP).value_or(std::string());
    if (usePptp != "1") {
        RAVEL_LOG(Ravel, 2, "VpnClient::UsePPTP[%s] 不使用PPTP网卡\n", usePptp.c_str());
    }
    // A NAT account without the adapter stops here. No success code, title, refresh or worker
    // follows, and loginPanel keeps its value.
    if (user.IsNatAccount() && !engine.IsVirtualAdapterInstalled()) {
        RAVEL_LOG(Ravel, 2, "发送消息给UI安装虚拟网卡，并退出\n");
        engine.SetHaveAdapter(false);
        SendUi(WM_RAVEL_INSTALL_ADAPTER);
        return;
    }
    RAVEL_LOG(Ravel, 2, "VpnClient::UsePPTP[%s] 不需要或者已安装虚拟网卡\n", usePptp.c_str());

    // Sent before Refresh. RefreshStatus and RefreshMainDlg then wait on LoginPending, which gives
    // the desktop side time to take this code before their own codes replace it.
    SendUi(WM_RAVEL_LOGIN_SUCCESS);

    const std::string kind = AccountKindText();
    if (segments != nullptr) {
        (void)segments->userIsVipOrNot.WriteText(kind);
    }
    SetWindowTitle(baseTitle + "(" + kind + ")");

    // The rank is a one-character string, or "" when InfoCode is shorter than two characters. It
    // is written under the default key "" and under the user's own key.
    const std::string info(user.Lock()->InfoCode());
    const std::string rank = info.size() > 1 ? info.substr(1, 1) : std::string();
    CUtility::SetRegistryValue("", reg::kRank, rank);
    CUtility::SetRegistryValue(user.GetUserName(), reg::kRank, rank);

    // Must be cleared before Refresh, which picks the account panel from this flag.
    loginPanel = false;
    Refresh();

    // Only a free account in interactive mode waits for WM_RAVEL_WAIT_UI.
    if (user.IsFreeAccount() && !options.silent) {
        WaitForUi();
    }
    // An exit that came during the waits above starts no thread it would only have to stop again.
    if (Stopping()) {
        return;
    }

    RAVEL_LOG(Ravel, 1, "CTarselFreeDlg::OnButtonLogin Start MonitorThreadProc\n");
    engine.StartWorker(options.silent);

    if (engine.ShouldShowHtml()) {
        RAVEL_LOG(Ravel, 1, "CTarselFreeDlg::OnButtonLogin Start ShowHtmlThread\n");
        engine.StartShowHtml();
    }

    // The vendor is compared in lowercase. Any non-empty vendor other than the one named here
    // hides the link. An empty vendor, or that one, shows the link unless the user's kVu value is
    // nonzero; a missing value reads as "0".
    std::string vendor = CUtility::GetVendor();
    CUtility::ToLowerInPlace(vendor);
    if (!vendor.empty() && vendor != "pelorin") {
        ShowPurchaseLink(false);
    } else {
        const std::string vu = CUtility::GetRegistryValue(user.GetUserName(), reg::kVu).value_or("0");
        if (AtoI(vu) == 0) {
            ShowPurchaseLink(true);
        }
    }

    // The probe runs on a helper thread and only while NatMode is -1. A result of 1 or 2 sends the
    // matching NAT code; any other result sends nothing.
    if (vendor == "pelorin" && engine.NatMode() == -1) {
        const int nat = RunLong([this](const std::stop_token& stop) { return engine.IsNetworkNAT(stop); });
        if (Stopping()) {
            return;
        }
        RAVEL_LOG(Ravel, 1, "CTarselFreeDlg::OnButtonLogin IsNetworkNAT return %d\n", nat);
        if (nat == 1) {
            SendUi(WM_RAVEL_NAT_LINE);
        } else if (nat == 2) {
            SendUi(WM_RAVEL_NAT_CARRIER);
        }
    }
}

void CTarselFreeDlg::Impl::LoginFailed(const std::string& message, CUser::LoginOutcome outcome,
                                       bool automatic) {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin m_pSharedMemInfo:[%p]  Login Failed:%s\n",
              static_cast<void*>(segments), message.c_str());
    WriteMessageBox(message);
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin pSharedMemMessage = [%s]\n", message.c_str());
    RAVEL_LOG(Ravel, 4, "CTarselFreeDlg::OnButtonLogin SendMessage WM_RAVEL_LOGIN_FAILED\n");
    SendUi(WM_RAVEL_LOGIN_FAILED);
    // No server answered: the automatic login tries again later, waiting longer each time. A refusal
    // stands until someone changes the credentials.
    if (automatic && outcome == CUser::LoginOutcome::Network) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonLogin login again in %lld ms\n",
                  static_cast<long long>(retryDelay.count()));
        // The timer takes the current delay, and the delay then doubles up to retryMax. For
        // example, a first delay of 5 s with a 60 s cap gives 5, 10, 20, 40, 60 and 60 s.
        queue.SetTimer(kTimerLoginRetry, retryDelay);
        retryDelay = std::min(retryDelay * 2, options.retryMax);
    }
}

// ---- re-login ----------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::Relogin() {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonReLogin\n");
    // A retry still due would start the automatic login again after this logout.
    queue.KillTimer(kTimerLoginRetry);
    // Nothing may go on publishing for the account that is logged out.
    (void)RunLong([this](const std::stop_token&) {
        engine.StopWorker();
        engine.StopConfirmation();
        return true;
    });
    if (Stopping()) {
        return;
    }
    // These steps run only after the worker and the confirmation have stopped, so nothing
    // publishes for the account as it is cleared.
    user.Logout();
    loginPanel = true;
    ShowPurchaseLink(false);
    forceChanged = true;
    // The lock lives only for this statement.
    user.Lock()->userName.clear();
    CUtility::SetRegistryValue("", reg::kVu, "1");
    view.DiscardTreeEdits();  // the next account's tree shows its own values
    Refresh();
}

// ---- the refresh routines ----------------------------------------------------------------------------

void CTarselFreeDlg::Impl::Refresh() {
    // The status goes first, then the panel chosen by loginPanel: the user list for the login
    // panel, the domain tree for the account panel.
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::Refresh()\n");
    RefreshStatus();
    if (loginPanel) {
        view.ShowPanel(Panel::Login);
        FillUserCombo();
    } else {
        view.ShowPanel(Panel::Account);
        RefreshMainDlg();
    }
    // This only ever hides the register link; nothing here shows it again.
    if (!ShowRegisterButton()) {
        view.SetControlVisible(kCmdRegisterLink, false);
    }
    UpdateTrayMenu();  // the purchase item follows the account
}

// With a status section, the texts go into it at offset 0. Unless in the three-argument form, it
// waits for a pending login result to be read and then sends the status code. The view and the
// tooltip are updated even without sections.
void CTarselFreeDlg::Impl::RefreshStatus() {
    const StatusTexts texts = user.GetStatusTexts();
    if (segments != nullptr && segments->serviceStatus.HasData()) {
        (void)segments->serviceStatus.Write(0, texts);
        if (texts.Text(kStatusConnection) == "连接正常") {
            RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::RefreshStatus 连接正常\n");
        }
        // The desktop side gets time to take a login result before the status replaces it.
        if (options.argumentCount < 3) {
            WaitForDesktop(LoginPending, options.loginWaitSteps);
        }
        SendUi(WM_RAVEL_STATUS_CHANGED);
    }
    view.SetStatusLines(texts.Text(kStatusUser), texts.Text(kStatusConnection), texts.Text(kStatusAddress));
    UpdateTrayToolTip(texts.Text(kStatusConnection));
    RAVEL_LOG(Ravel, 2, "RefreshStatus externalIP:%s\n", std::string(texts.Text(kStatusAddress)).c_str());
}

// Empty group slots and free records are skipped. useDdns comes from bServed != 0 and notLocal
// from bLocalIP == 0. The group line is built in a 300-byte buffer, and snprintf cuts a longer
// line.
DomainTreeModel CTarselFreeDlg::Impl::BuildTreeModel(const DomainGroups& groups, bool logAddresses) {
    DomainTreeModel model;
    model.useDdnsText = LoadStringini("IDS_USE_DDNS");
    model.notLocalText = LoadStringini("IDS_NOT_LOCAL");
    for (const auto& slot : groups) {
        if (!slot) {
            continue;
        }
        const DomainGroup& group = *slot;
        TreeGroup tree;
        tree.zone = std::string(group.Name());
        char text[300];
        std::snprintf(text, sizeof text, "%s    [ %s  --  %s ]", tree.zone.c_str(),
                      std::string(group.StartDate()).c_str(), std::string(group.Expiry()).c_str());
        tree.text = text;
        for (const DomainRecord& record : group.records) {
            if (record.IsFree()) {
                continue;
            }
            tree.hosts.push_back({std::string(record.Host()), tree.zone, std::string(record.Address()),
                                  record.bServed != 0, record.bLocalIP == 0});
        }
        if (logAddresses) {
            RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::RefreshMainDlg *** ip:%s\n",
                      std::string(group.records[0].Address()).c_str());
        }
        model.groups.push_back(std::move(tree));
    }
    return model;
}

void CTarselFreeDlg::Impl::RefreshMainDlg() {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::RefreshMainDlg \n");
    const DomainGroups groups = user.GetDomainGroups();
    const DomainTreeModel model = BuildTreeModel(groups, true);
    // The groups are written up to the section's capacity before the code announces the new list.
    if (segments != nullptr && segments->domainList.HasData()) {
        (void)WriteDomainGroups({segments->domainList.Records(), segments->domainList.Capacity()}, groups);
    }
    if (options.argumentCount < 3) {
        WaitForDesktop(LoginPending, options.domainListWaitSteps);
    }
    SendUi(WM_RAVEL_DOMAINLIST_CHANGED);
    // The first check box of the last host decides; the box is never cleared here.
    for (auto group = model.groups.rbegin(); group != model.groups.rend(); ++group) {
        if (!group->hosts.empty()) {
            if (group->hosts.back().useDdns) {
                allDynamic = true;
            }
            break;
        }
    }
    view.SetDomainTree(model);
    view.SetAllDomains(allDynamic);
}

// ---- the user combo box ------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::FillUserCombo() {
    // The fields are cleared first, so with no current profile the login fields come out empty.
    userName.clear();
    password.clear();
    UserProfile profile;
    (void)ReadUserProfile(profile);
    std::vector<std::string> names;
    // The extra entry is room for the clear entry. That entry is added only when at least one name
    // exists and is loaded once into clearEntryText, which OnUserCombo compares against.
    names.reserve(static_cast<size_t>(profile.count) + 1);
    for (int k = 0; k < profile.count; ++k) {
        names.emplace_back(profile.records[k].UserName());
    }
    if (!names.empty()) {
        if (clearEntryText.empty()) {
            clearEntryText = LoadLanguageText("MainDlg", "Text21", "清空用户名");
        }
        names.push_back(clearEntryText);
    }
    view.SetUserList(names);
    if (const ProfileRecord* current = profile.Current()) {
        userName = std::string(current->UserName());
        rememberPassword = !current->Password().empty();
        if (rememberPassword) {
            password = std::string(current->Password());
        }
    }
    // With no saved names, the fields are not pushed and the view keeps what it shows.
    if (!names.empty()) {
        view.SetLoginFields({userName, password, rememberPassword});
    }
}

void CTarselFreeDlg::Impl::OnUserCombo(int64_t what) {
    const LoginFields fields = view.GetLoginFields();
    userName = fields.userName;
    password = fields.password;
    rememberPassword = fields.rememberPassword;
    // Only a selection of the clear entry clears. Typing the same text (kComboEdited) falls
    // through to the profile lookup instead.
    if (what == kComboSelected && !clearEntryText.empty() && userName == clearEntryText) {
        view.SetUserList({});
        userName.clear();
        password.clear();
        rememberPassword = false;
        // Removing the profile file forgets every saved user, not only the one shown.
        if (!os::RemoveFile(os::StateFile(kProfileFileName))) {
            RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnSelchangeUser %s not removed\n", kProfileFileName);
        }
    } else if (const std::optional<ProfileRecord> found = FindUserProfile(userName)) {
        // When the found profile has no saved password, the password keeps what the field held.
        rememberPassword = !found->Password().empty();
        if (rememberPassword) {
            password = std::string(found->Password());
        }
    }
    view.SetLoginFields({userName, password, rememberPassword});
}

}  // namespace ravel
