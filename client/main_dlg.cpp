// The main window controller: start (initialisation), the queue's dispatch with the action gate, the
// commands and timers, the shared-message thread, and the exit with everything stopped and joined.
#include "client/main_dlg.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/stop_wait.h"
#include "base/text_util.h"
#include "client/main_dlg_impl.h"
#include "client/tray_menu.h"
#include "client/web_links.h"
#include "engine/account/user.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/language.h"
#include "platform/linux/process.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// The control texts of section "MainDlg": control id, key, default.
struct ControlText {
    uint32_t id;
    const char* key;
    const char* def;
};
constexpr ControlText kControlTexts[] = {
    {1006, "Text0", "选项"},
    {1007, "Text1", "日志"},
    {1008, "Text2", "关于"},
    {kCmdExit, "Text3", "退出"},
    {kCmdRelogin, "Text4", "重新登录"},
    {1075, "Text5", "网络状态:"},
    {1073, "Text6", "公网IP: "},
    {1072, "Text7", "当前用户: "},
    {1018, "Text8", "域名解析列表"},
    {kCmdRefresh, "Text9", "刷新"},
    {kCmdSave, "Text10", "保存"},
    {kCmdAllDomains, "Text11", "全部使用动态解析"},
    {1044, "Text12", "请输入您的用户名和密码："},
    {1045, "Text13", "用户名："},
    {1046, "Text14", "密  码："},
    {1014, "Text15", "记住密码"},
    {kCmdLogin, "Text16", "登录"},
    {kCtlMessageBoxOk, "MessageBoxOk", "确定"},
};

const char* DialogName(DialogKind kind) {
    switch (kind) {
        case DialogKind::Options:
            return "options";
        case DialogKind::Log:
            return "log";
        case DialogKind::About:
            return "about";
        case DialogKind::ChangePassword:
            return "change-password";
    }
    return "dialog";
}

}  // namespace

CTarselFreeDlg::Impl::Impl(CMessageQueue& queue_, IMainWindowView& view_, IClientEngine& engine_,
                           CUser& user_, UserSegments* segments_, ControllerOptions options_)
    : queue(queue_),
      view(view_),
      engine(engine_),
      user(user_),
      segments(segments_),
      options(std::move(options_)),
      retryDelay(options.retryFirst) {}

CTarselFreeDlg::CTarselFreeDlg(CMessageQueue& queue, IMainWindowView& view, IClientEngine& engine,
                               CUser& user, UserSegments* segments, ControllerOptions options)
    : impl_(std::make_unique<Impl>(queue, view, engine, user, segments, std::move(options))) {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::CTarselFreeDlg \n");
    RAVEL_LOG(Ravel, 1, "CTarselFreeDlg::CTarselFreeDlg Finish\n");
}

CTarselFreeDlg::~CTarselFreeDlg() {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::~CTarselFreeDlg \n");
    impl_->Shutdown();  // a controller that never ran, or whose Run was left early, stops all the same
}

int CTarselFreeDlg::Run() {
    Impl& d = *impl_;
    d.queue.SetHandler([&d](const QueuedMessage& m) { d.Dispatch(m); });
    d.OnInitDialog();
    (void)d.queue.Run();
    d.Shutdown();
    return 0;
}

// ---- initialisation ----------------------------------------------------------------------------------

bool CTarselFreeDlg::Impl::ShowRegisterButton() const {
    return LoadLanguageText("MainURL", "ShowRegisterButton", "") == "Yes";
}

void CTarselFreeDlg::Impl::SetControlTexts() {
    for (const ControlText& c : kControlTexts) {
        view.SetControlText(c.id, LoadLanguageText("MainDlg", c.key, c.def));
    }
}

void CTarselFreeDlg::Impl::SetWindowTitle(std::string title) {
    windowTitle = std::move(title);
    view.SetTitle(windowTitle);
    UpdateTrayToolTip(tipStatus);
}

void CTarselFreeDlg::Impl::UpdateTrayMenu() {
    TrayMenuState state;
    state.vendor = CUtility::GetVendor();
    state.userName = user.GetUserName();
    if (!state.userName.empty()) {
        state.vu = CUtility::GetRegistryValue(state.userName, reg::kVu).value_or(std::string());
    }
    view.SetTrayMenu(BuildTrayMenu(state));
}

void CTarselFreeDlg::Impl::UpdateTrayToolTip(std::string_view status) {
    if (tipShown && status == tipStatus && tipTitle == windowTitle) {
        return;
    }
    tipStatus = std::string(status);
    tipTitle = windowTitle;
    tipShown = true;
    view.SetTrayToolTip(tipTitle, tipStatus);
}

void CTarselFreeDlg::Impl::OnInitDialog() {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnInitDialog \n");
    clearEntryText.clear();

    // The window title: the application name, the process id and the version.
    char title[512];
    std::snprintf(title, sizeof title, "%s_%u %s", LoadLanguageText("AboutDlg", "about004", "", 256).c_str(),
                  static_cast<unsigned>(os::CurrentProcessId()), CUtility::GetCurVersion().c_str());
    baseTitle = title;
    SetWindowTitle(baseTitle);

    // The register link: hidden unless the edition shows it, captioned by edition.
    if (!ShowRegisterButton()) {
        view.SetControlVisible(kCmdRegisterLink, false);
    } else {
        view.SetControlText(kCmdRegisterLink, CUtility::IsErp()
                                                  ? LoadLanguageText("MainURL", "TextUrlErp", "")
                                                  : LoadLanguageText("MainURL", "TextUrl", ""));
    }

    // Session notifications from the window; without them the desktop switch follows the panel's return.
    sessionNotificationMissing = true;
    if (view.RegisterSessionNotification()) {
        sessionNotificationMissing = false;
        RAVEL_LOG(Ravel, 1, "CTarselFreeDlg::OnInitDialog WTSRegisterSessionNotification success\n");
    } else {
        RAVEL_LOG(
            Ravel, 3,
            "CTarselFreeDlg::OnInitDialog WTSRegisterSessionNotification failed, hWnd: %d, error code: %d\n",
            0, 0);
    }

    TakeCommandLineCredentials();
    StartMessageThread();

    if (!view.AddTrayIcon()) {
        RAVEL_LOG(Ravel, 3, "CTarselFreeDlg::OnInitDialog AddTrayIcon failed in OnInitDialog\n");
    }

    // The purchase link starts hidden; its shade animation runs while it is shown.
    view.SetControlText(kCmdPurchaseLink, LoadLanguageText("MainDlg", "Text19", ""));
    ShowPurchaseLink(false);

    Refresh();

    const ClientOptions clientOptions = CUtility::ReadClientOptions();
    // Hidden (and off-screen when started with credentials) before the login, which takes time.
    if (HasCommandLineCredentials() || clientOptions.autoMinimize != 0) {
        view.Hide();
        if (!options.silent) {
            queue.SetTimer(kTimerHide, std::chrono::milliseconds(1));
        }
    }
    if (HasCommandLineCredentials()) {
        view.MoveOffScreen();
    }
    view.SetMainMenu(TranslateMainMenu(MainMenuResource()));
    if (!ShowRegisterButton()) {
        view.SetControlVisible(kCmdRegisterLink, false);
        view.AlignLoginButton();
    }
    SetControlTexts();
    std::string vendor = CUtility::GetVendor();
    CUtility::ToLowerInPlace(vendor);
    credentialsLocked = vendor == "ruzava1";
    if (credentialsLocked) {
        view.SetCredentialsEnabled(false);  // the credentials come from the accounting suite
    }

    if (HasCommandLineCredentials()) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnInitDialog autologin OnBtnLogin\n");
        queue.Post(kMsgCommand, kCmdLogin, kLoginAutomatic);
    }
}

// ---- the shared-message thread ---------------------------------------------------------------------

void CTarselFreeDlg::Impl::StartMessageThread() {
    // Each code becomes a post to the queue or a mark; the thread never touches the window.
    UIMessageHandlers handlers;
    handlers[WM_RAVEL_EXIT] = [this] { queue.Post(kMsgCommand, kCmdExit, kExitFromUi); };
    handlers[WM_RAVEL_BTN_REFRESH] = [this] { queue.Post(kMsgCommand, kCmdRefresh); };
    handlers[WM_RAVEL_BTN_SAVE] = [this] { queue.Post(kMsgSaveEdits); };
    handlers[WM_RAVEL_RELOGIN] = [this] { queue.Post(kMsgCommand, kCmdRelogin); };
    handlers[WM_RAVEL_VERIFYSUCCESS] = [this] { engine.SetVerificationResult(1); };
    handlers[WM_RAVEL_VERIFYFAILED] = [this] { engine.SetVerificationResult(2); };
    handlers[WM_RAVEL_YUNINFOCHANGE] = [this] { engine.SetCloudInfoChanged(); };
    handlers[WM_RAVEL_WAIT_UI] = [this] {
        waitForUi.store(false);
        queue.Wake();  // a login waiting for it looks again
    };
    handlers[WM_RAVEL_CHECKUSERSTATUS] = [this] { queue.Post(kMsgCheckUserStatus); };
    handlers[WM_RAVEL_REPAIR] = [this] { queue.Post(kMsgRepair); };
    messageThread = std::jthread([this, handlers = std::move(handlers)](const std::stop_token& stop) mutable {
        os::NameCurrentThread("ravel-ui-msg");
        HandleUIMessageThread(stop, segments, std::move(handlers));
    });
}

// ---- dispatch and the action gate -------------------------------------------------------------------

bool CTarselFreeDlg::Impl::IsAction(const QueuedMessage& m) {
    if (m.message == kMsgSaveEdits || m.message == kMsgRepair || m.message == kMsgCheckUserStatus) {
        return true;
    }
    if (m.message != kMsgCommand) {
        return false;
    }
    switch (m.id) {
        case kCmdLogin:
        case kCmdSave:
        case kCmdRefresh:
        case kCmdRelogin:
        case kCmdTrayRelogin:
            return true;
        default:
            return false;
    }
}

void CTarselFreeDlg::Impl::Dispatch(const QueuedMessage& m) {
    if (shutDown) {
        return;
    }
    if (m.message == kMsgCommand && (m.id == kCmdExit || m.id == kCmdMenuExit || m.id == kCmdMenuExit2)) {
        OnExit(m);
        return;
    }
    if (Stopping()) {
        return;  // the exit is on its way (its post set the exit token): nothing new starts
    }
    if (IsAction(m)) {
        if (busy) {
            pending.push_back(m);  // its turn comes when the running action is done
        } else {
            RunActions(m);
        }
        return;
    }
    switch (m.message) {
        case kMsgRedraw:
            Refresh();
            break;
        case kMsgCommand:
            OnCommand(m);
            break;
        case kMsgTimer:
            OnTimer(m.id);
            break;
        case kMsgTrayCallback:
            OnTrayCallback(m.param);
            break;
        case kMsgSessionChange:
            OnSessionChange(m.id, m.param);
            break;
        case kMsgTaskbarCreated:
            OnTaskbarCreated();
            break;
        case kMsgShowWindow:
            OnShowWindow(m.param != 0);
            break;
        case kMsgOptionsState:
            SendUi(static_cast<int32_t>(m.param));
            break;
        case kMsgDialogDone:
            OnDialogDone();
            break;
        case kMsgDialogCodeSent:
            if (options.uiMessageSent) {
                options.uiMessageSent(static_cast<int32_t>(m.id));
            }
            break;
        default:
            RAVEL_LOG(Ravel, 3, "CTarselFreeDlg::Dispatch message[0x%x] id[%u] ignored\n", m.message, m.id);
            break;
    }
}

void CTarselFreeDlg::Impl::RunActions(const QueuedMessage& first) {
    struct BusyMark {
        bool& busy;
        explicit BusyMark(bool& b) : busy(b) { busy = true; }
        ~BusyMark() { busy = false; }
        BusyMark(const BusyMark&) = delete;
        BusyMark& operator=(const BusyMark&) = delete;
    } mark(busy);
    // The window shows a busy cursor and takes no further action presses while the actions run.
    view.SetBusy(true);
    RunAction(first);
    while (!pending.empty() && !Stopping()) {
        const QueuedMessage next = pending.front();
        pending.pop_front();
        RunAction(next);
    }
    pending.clear();
    view.SetBusy(false);
}

void CTarselFreeDlg::Impl::RunAction(const QueuedMessage& m) {
    if (m.message == kMsgSaveEdits) {
        SaveFromEdits();
    } else if (m.message == kMsgRepair) {
        Repair();
    } else if (m.message == kMsgCheckUserStatus) {
        CheckUserStatus();
    } else if (m.id == kCmdLogin) {
        OnButtonLogin(m.param == kLoginAutomatic);
    } else if (m.id == kCmdSave) {
        SaveFromTree(false);
    } else if (m.id == kCmdRefresh) {
        OnButtonRefresh();
    } else if (m.id == kCmdRelogin || m.id == kCmdTrayRelogin) {
        Relogin();
    }
}

void CTarselFreeDlg::Impl::DispatchFor(std::chrono::milliseconds duration) {
    (void)queue.DispatchUntil([] { return false; }, duration);
}

// ---- commands ----------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::RunDialog(DialogKind kind) {
    if (dialogOpen) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::RunDialog %s: a dialog is open already\n", DialogName(kind));
        return;
    }
    if (kind == DialogKind::Options && options.silent) {
        return;  // a silent client builds no options dialog
    }
    // The dialog blocks its own thread; the controller goes on dispatching (an exit ends the dialog).
    dialogOpen = true;
    std::unique_ptr<COptionsDialog> optionsDialog;
    if (kind == DialogKind::Options) {
        optionsDialog = MakeOptionsDialog();
    }
    dialogThread = std::jthread([this, kind, dialog = std::move(optionsDialog)] {
        os::NameCurrentThread("ravel-dlg-modal");
        if (dialog) {
            (void)view.RunOptionsDialog(*dialog);
            dialog->Close();  // a service run still going ends within its bound (at once on exit)
        } else {
            (void)RunDialogOnThread(kind);
        }
        queue.Post(kMsgDialogDone);
    });
}

int CTarselFreeDlg::Impl::RunDialogOnThread(DialogKind kind) {
    if (kind == DialogKind::Log && logDialog) {
        const int result = view.RunLogDialog(*logDialog);
        // Every shown entry reaches the desktop side, with a window or without one.
        logDialog->WaitHandOver();
        return result;
    }
    if (kind == DialogKind::ChangePassword && passwdDialog) {
        const int result = view.RunChangePasswordDialog(*passwdDialog);
        if (result != kDialogCancel && !passwdDialog->Submitted()) {
            (void)passwdDialog->Submit({}, {}, {});  // no window, or OK without fields: the sections' values
        }
        passwdDialog->Wait();
        return result;
    }
    return view.RunDialog(kind);
}

void CTarselFreeDlg::Impl::OnDialogDone() {
    if (dialogThread.joinable()) {
        dialogThread.join();
    }
    dialogOpen = false;
    if (passwdDialog) {
        if (const auto outcome = passwdDialog->Outcome(); outcome && !outcome->message.empty()) {
            view.MessageBox(outcome->message);
        }
    }
    logDialog.reset();
    passwdDialog.reset();
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::RunDialog done\n");
}

void CTarselFreeDlg::Impl::OpenLogDialog() {
    if (dialogOpen) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::RunDialog log: a dialog is open already\n");
        return;
    }
    CLogDialog::Options dialogOptions;
    dialogOptions.uiStep = options.uiStep;
    dialogOptions.desktopHolds = [this] { return engine.DesktopSideHolds(); };
    dialogOptions.uiMessageSent = [this](int32_t code) {
        queue.Post(kMsgDialogCodeSent, static_cast<uint32_t>(code));
    };
    logDialog = std::make_unique<CLogDialog>(user, segments, queue.ExitToken(), std::move(dialogOptions));
    logDialog->Fill();
    RunDialog(DialogKind::Log);
}

void CTarselFreeDlg::Impl::OpenChangePasswordDialog() {
    if (user.GetUserName().empty()) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnChangePassword %s\n",
                  LoadLanguageText("OTHER", "LoginFirst", "登录成功后才可修改密码！").c_str());
        return;
    }
    if (dialogOpen) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::RunDialog change-password: a dialog is open already\n");
        return;
    }
    CChangePasswdDlg::Options dialogOptions;
    dialogOptions.timeoutMs = options.passwordTimeoutMs;
    dialogOptions.uiStep = options.uiStep;
    dialogOptions.desktopHolds = [this] { return engine.DesktopSideHolds(); };
    dialogOptions.uiMessageSent = [this](int32_t code) {
        queue.Post(kMsgDialogCodeSent, static_cast<uint32_t>(code));
    };
    passwdDialog =
        std::make_unique<CChangePasswdDlg>(user, segments, queue.ExitToken(), std::move(dialogOptions));
    RunDialog(DialogKind::ChangePassword);
}

std::unique_ptr<COptionsDialog> CTarselFreeDlg::Impl::MakeOptionsDialog() {
    OptionsDialogParams params;
    params.loggedInAccount = user.IsLoggedIn() ? user.GetUserName() : std::string();
    params.programFolder = options.programFolder;
    params.exitToken = queue.ExitToken();
    params.reportState = [this](int32_t code) { (void)queue.Post(kMsgOptionsState, 0, code); };
    return std::make_unique<COptionsDialog>(std::move(params));
}

void CTarselFreeDlg::Impl::OnCommand(const QueuedMessage& m) {
    switch (m.id) {
        case kCmdOptions:
        case kCmdTrayOptions:
            RunDialog(DialogKind::Options);
            break;
        case kCmdLog:
        case kCmdTrayLog:
            OpenLogDialog();
            break;
        case kCmdAbout:
        case kCmdHelpAbout: {
            // The box's texts reach the view first: its version line and its link.
            char line[512];
            std::snprintf(line, sizeof line, "%s %s",
                          LoadLanguageText("AboutDlg", "about004", "", 256).c_str(),
                          CUtility::GetCurVersion().c_str());
            view.SetControlText(kCtlAboutVersion, line);
            view.SetControlText(kCmdAboutLink, LoadLanguageText("AboutDlg", "about003", "", 256));
            RunDialog(DialogKind::About);
            break;
        }
        case kCmdAllDomains:
            OnAllDomains();
            break;
        case kCmdUserCombo:
            OnUserCombo(m.param);
            break;
        case kCmdTrayShow:
            if ((m.param & kShownByView) == 0) {
                view.Show();
            }
            break;
        case kCmdChangePassword:
            OpenChangePasswordDialog();
            break;
        default:
            if (CWebLinks::Handles(m.id)) {
                (void)CWebLinks(options.programFolder).Open(m.id, view);
            } else {
                RAVEL_LOG(Ravel, 3, "CTarselFreeDlg::OnCommand id[%u] unknown\n", m.id);
            }
            break;
    }
}

void CTarselFreeDlg::Impl::OnAllDomains() {
    // The box is captioned and initialised by the hosts' first boxes (served), so it switches those; the
    // second boxes (which hosts follow this machine) stay as the user set them.
    allDynamic = view.GetAllDomains();
    DomainTreeModel tree = view.GetDomainTree();
    for (TreeGroup& group : tree.groups) {
        for (TreeHost& host : group.hosts) {
            host.useDdns = allDynamic;
        }
    }
    view.SetDomainTree(tree);
}

void CTarselFreeDlg::Impl::OnTrayCallback(int64_t param) {
    const int64_t mouseMessage = param & ~kShownByView;
    if (mouseMessage != kMouseLeftDown && mouseMessage != kMouseLeftDoubleClick) {
        return;  // the right button's menu is the window module's own
    }
    firstShown = true;
    if ((param & kShownByView) == 0) {
        view.Show();
    }
}

// ---- timers ------------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::OnTimer(uint32_t id) {
    switch (id) {
        case kTimerHide:
            queue.KillTimer(kTimerHide);
            view.Hide();
            break;
        case kTimerShade:
            ShadeStep();
            break;
        case kTimerTrayRetry:
            TrayRetry();
            break;
        case kTimerLoginRetry:
            queue.KillTimer(kTimerLoginRetry);
            RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnTimer login again\n");
            queue.Post(kMsgCommand, kCmdLogin, kLoginAutomatic);
            break;
        default:
            break;
    }
}

void CTarselFreeDlg::Impl::ShadeStep() {
    if (linkShadeRising) {
        linkShade = std::min(linkShade + 15, 255);
        if (linkShade > 150) {
            linkShadeRising = false;
        }
    } else {
        linkShade = std::max(linkShade - 15, 0);
        if (linkShade <= 20) {
            linkShadeRising = true;
        }
    }
    view.SetLinkShade(linkShade);
}

void CTarselFreeDlg::Impl::ShowPurchaseLink(bool show) {
    purchaseLinkShown = show;
    view.SetControlVisible(kCmdPurchaseLink, show);
    UpdateShadeTimer();
}

void CTarselFreeDlg::Impl::OnShowWindow(bool shown) {
    windowShown = shown;
    UpdateShadeTimer();
}

void CTarselFreeDlg::Impl::UpdateShadeTimer() {
    // The animation only changes the link's colour: it runs while the link can be seen, and a hidden
    // window's link takes up its steps again when the window shows.
    if (purchaseLinkShown && windowShown && !options.silent) {
        queue.SetTimer(kTimerShade, options.shadeStep);
    } else {
        queue.KillTimer(kTimerShade);
    }
}

void CTarselFreeDlg::Impl::OnSessionChange(uint32_t event, int64_t param) {
    const auto session = static_cast<uint32_t>(param & 0xFFFFFFFF);
    RAVEL_LOG(Ravel, 2, "OnWTSSessionChange :%d %d\n", static_cast<int>(event), static_cast<int>(session));
    if (event == kSessionLogon && (param & kSessionConsole) != 0) {
        DesktopSwitch();
    }
}

void CTarselFreeDlg::Impl::OnTaskbarCreated() {
    RAVEL_LOG(Ravel, 2, "enter CTarselFreeDlg::OnTaskBarCreated\n");
    if (sessionNotificationMissing) {
        DesktopSwitch();
    }
    RAVEL_LOG(Ravel, 2, "out CplLanDlg::OnTaskBarCreated\n");
}

void CTarselFreeDlg::Impl::DesktopSwitch() {
    if (options.silent) {
        return;
    }
    // Nothing to switch to on this system: the tray icon is simply added again until it takes.
    queue.SetTimer(kTimerTrayRetry, options.trayRetry);
    RAVEL_LOG(Ravel, 2, "OpenDesktop suceeded\n");
}

void CTarselFreeDlg::Impl::TrayRetry() {
    RAVEL_LOG(Ravel, 2, "ID_TIMER_ADD_TRAY\n");
    if (!view.AddTrayIcon()) {
        RAVEL_LOG(Ravel, 2, "AddTrayIcon lasterror: %d\n", 0);
        return;  // again at the next tick
    }
    if (HasCommandLineCredentials() && engine.ShouldShowHtml()) {
        engine.StartShowHtml();
    }
    queue.KillTimer(kTimerTrayRetry);
    RAVEL_LOG(Ravel, 2, "Add tray success\n");
}

// ---- exit --------------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::OnExit(const QueuedMessage& m) {
    if (exiting) {
        return;
    }
    exiting = true;
    if (m.id == kCmdMenuExit || m.id == kCmdMenuExit2) {
        queue.KillTimer(kTimerShade);
    }
    if (m.param == kExitFromUi && engine.NatMode() == 2 && engine.ProxyRunning()) {
        RAVEL_LOG(Ravel, 2, "EXIT NAT_YUN_CLIENT\n");
        engine.EndProxy();
    }
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnExit\n");
    messageThread.request_stop();
    queue.PostQuit(0);  // Run returns once the messages before it are dispatched (and dropped)
}

void CTarselFreeDlg::Impl::Shutdown() {
    if (shutDown) {
        return;
    }
    // Runs on every exit path once: the exit command, a Run left early, a controller that never ran.
    exiting = true;
    queue.PostQuit(0);
    for (const uint32_t timer : {kTimerHide, kTimerShade, kTimerTrayRetry, kTimerLoginRetry}) {
        queue.KillTimer(timer);
    }
    messageThread.request_stop();
    if (messageThread.joinable()) {
        messageThread.join();
    }
    // The worker, its monitor and watch, the confirmation, the notice page and the proxy client.
    engine.Shutdown();
    // The window's last save: the records' options are stored, nothing is sent.
    interactiveSave = false;
    SaveFromTree(true);
    shutDown = true;
    queue.SetHandler(nullptr);
    if (engine.VpnUsable()) {
        engine.LogOutVPN(3000, std::stop_token{});  // bounded by itself; the exit token is set by now
    }
    (void)SleepUnlessStopped(std::stop_token{}, options.exitPause);
    view.QuitGuiLoop();  // also ends a dialog that is still open
    if (dialogThread.joinable()) {
        dialogThread.join();
    }
    logDialog.reset();  // their threads ended with the exit token; joined here
    passwdDialog.reset();
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::Shutdown done\n");
}

}  // namespace ravel
