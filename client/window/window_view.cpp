#include "client/window/window_view.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <xcb/xcb.h>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDialog>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStyle>

#include "client/dialog_interfaces.h"
#include "client/window/about_dlg.h"
#include "client/window/dialog_gate.h"
#include "client/window/log_dlg.h"
#include "client/window/main_window.h"
#include "client/window/options_dlg.h"
#include "client/window/passwd_dlg.h"
#include "client/window/qt_text.h"

namespace ravel::window {
namespace {

// Only web pages are handed to the desktop's opener.
bool IsWebAddress(std::string_view url) {
    auto startsWith = [url](std::string_view prefix) {
        if (url.size() <= prefix.size()) {
            return false;
        }
        for (size_t i = 0; i < prefix.size(); ++i) {
            const char c = url[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
                return false;
            }
        }
        return true;
    };
    if (!startsWith("http://") && !startsWith("https://")) {
        return false;
    }
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;  // no blanks or control characters in an address
        }
    }
    return true;
}

bool SessionBusReachable() {
    // Without an address libdbus may start a bus of its own: only an existing bus is used.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

const QString kTrayWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// Whether an XEmbed tray manager owns the tray selection of the default screen (xcb platform only).
bool XEmbedTrayOwned() {
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return false;
    }
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY"); display != nullptr) {
        char* host = nullptr;
        int number = 0;
        if (xcb_parse_display(display, &host, &number, &screen) == 0) {
            screen = 0;
        }
        std::free(host);
    }
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (atom == nullptr) {
        return false;
    }
    bool owned = false;
    if (atom->atom != XCB_ATOM_NONE) {
        xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
    }
    std::free(atom);
    return owned;
}

}  // namespace

bool TrayMayBeAsked(bool busWatched, bool watcherOwned, bool xembedTrayOwned) {
    return !busWatched || watcherOwned || xembedTrayOwned;
}

CMainWindowView::CMainWindowView(HostLink host, Options options)
    : host_(std::move(host)),
      options_(std::move(options)),
      context_(std::make_unique<QObject>()),
      window_(std::make_unique<CMainWindow>(host_)) {
    window_->SetTrayMenuOpener([this](QPoint at) {
        if (trayMenu_) {
            trayMenu_->popup(at);
        }
    });
    // The window starts hidden: the controller hears so, and the bridge holds until the first show.
    window_->SetVisibilityNotice([this](bool shown) { WindowShown(shown); });
    WindowShown(false);
    if (options_.watchTrayHost && SessionBusReachable()) {
        // A tray host (StatusNotifierWatcher) appearing is the desktop's "taskbar created".
        watcher_ = new QDBusServiceWatcher(kTrayWatcher, QDBusConnection::sessionBus(),
                                           QDBusServiceWatcher::WatchForRegistration, context_.get());
        QObject::connect(watcher_, &QDBusServiceWatcher::serviceRegistered, context_.get(),
                         [this] { host_.Post(HostLink::kTaskbarCreatedMessage, 0); });
    }
}

CMainWindowView::~CMainWindowView() {
    if (onDestroy_) {
        onDestroy_();
    }
    window_->SetVisibilityNotice({});  // the window's end is not a hide the controller must hear of
    bridge_.End();
    delete openDialog_.data();
    tray_.reset();
    trayMenu_.reset();
    sessionWatch_.reset();
    window_.reset();
    context_.reset();
}

void CMainWindowView::AdoptApplication(std::unique_ptr<QApplication> app) {
    ownedApp_ = std::move(app);
}

// ---- drawing ---------------------------------------------------------------------------------------------

void CMainWindowView::Gui(Kind kind, uint32_t id, CGuiBridge::Task task) {
    const uint64_t key = CGuiBridge::Key(kind, id);
    switch (kind) {
        case kShown:
        case kTrayMenu:
        case kToolTip:
        case kTitle:
            // Seen while the window is hidden: the tray's menu and tooltip, the window's title (other
            // programs find the window by its role and read it), and the show itself.
            bridge_.Post(key, std::move(task));
            break;
        default:
            bridge_.PostHoldable(key, std::move(task));
            break;
    }
}

void CMainWindowView::WindowShown(bool shown) {
    // Before a show the state calls that waited are drawn, so the window shows (and centres) as it is now.
    bridge_.SetHeld(!shown);
    host_.Post(HostLink::kShowWindowMessage, 0, shown ? 1 : 0);
}

void CMainWindowView::ShowPanel(Panel panel) {
    Gui(kPanel, 0, [this, panel] { window_->ShowPanel(panel); });
}

void CMainWindowView::SetStatusLines(std::string_view user, std::string_view status,
                                     std::string_view address) {
    Gui(kStatus, 0, [this, u = Q(user), s = Q(status), a = Q(address)] { window_->SetStatusLines(u, s, a); });
}

void CMainWindowView::SetDomainTree(const DomainTreeModel& model) {
    lastTree_ = model;
    Gui(kTree, 0, [this, model] { window_->SetDomainTree(model); });
}

void CMainWindowView::DiscardTreeEdits() {
    Gui([this] { window_->DiscardTreeEdits(); });
}

void CMainWindowView::SetAllDomains(bool checked) {
    lastAllDomains_ = checked;
    Gui(kAllDomains, 0, [this, checked] { window_->SetAllDomains(checked); });
}

void CMainWindowView::SetUserList(const std::vector<std::string>& names) {
    Gui(kUsers, 0, [this, names] { window_->SetUserList(names); });
}

void CMainWindowView::SetLoginFields(const LoginFields& fields) {
    lastFields_ = fields;
    Gui(kFields, 0, [this, fields] { window_->SetLoginFields(fields); });
}

void CMainWindowView::SetCredentialsEnabled(bool enabled) {
    Gui(kCredentials, 0, [this, enabled] { window_->SetCredentialsEnabled(enabled); });
}

void CMainWindowView::SetTitle(std::string_view title) {
    Gui(kTitle, 0, [this, t = Q(title)] { window_->SetTitleText(t); });
}

void CMainWindowView::SetControlText(uint32_t id, std::string_view text) {
    Gui(kText, id, [this, id, t = Q(text)] {
        if (window_->Control(id) != nullptr) {
            window_->SetControlText(id, t);
        } else {
            dialogTexts_[id] = t;  // a dialog's control: used when the dialog opens
        }
    });
}

void CMainWindowView::SetControlVisible(uint32_t id, bool visible) {
    Gui(kVisible, id, [this, id, visible] { window_->SetControlVisible(id, visible); });
}

void CMainWindowView::SetLinkShade(int grey) {
    Gui(kShade, 0, [this, grey] { window_->SetLinkShade(grey); });
}

void CMainWindowView::AlignLoginButton() {
    Gui([this] { window_->AlignLoginButton(); });
}

void CMainWindowView::Hide() {
    Gui(kShown, 0, [this] {
        hideAsked_ = true;
        window_->HideWindow();
    });
}

void CMainWindowView::Show() {
    Gui(kShown, 0, [this] {
        hideAsked_ = false;
        window_->ShowWindow();
    });
}

void CMainWindowView::MoveOffScreen() {
    Gui([this] { window_->MoveOffScreen(); });
}

void CMainWindowView::SetMainMenu(const std::vector<MenuItem>& menu) {
    Gui(kMainMenu, 0, [this, menu] { window_->SetMainMenu(menu); });
}

void CMainWindowView::SetTrayMenu(const std::vector<MenuItem>& menu) {
    // Every redraw gives the menu again; only a change is carried over.
    if (trayMenuSent_ && menu == sentTrayMenu_) {
        return;
    }
    trayMenuSent_ = true;
    sentTrayMenu_ = menu;
    Gui(kTrayMenu, 0, [this, menu] {
        // The same items keep the menu as it is: a new one would give its items new ids on the desktop's
        // side, and a click on an item of the menu the user has open would be lost.
        if (trayMenu_ && menu == trayItems_) {
            return;
        }
        trayItems_ = menu;
        auto fresh = std::make_unique<QMenu>();
        FillMenu(fresh.get(), menu, [this](uint32_t id) {
            if (id == kCmdTrayShow) {
                window_->ShowWindow();  // shown here at once; the controller is told it is
                host_.Command(id, kShownByView);
                return;
            }
            host_.Command(id);
        });
        if (tray_) {
            tray_->setContextMenu(fresh.get());
        }
        trayMenu_ = std::move(fresh);  // the old menu goes after the tray let go of it
    });
}

void CMainWindowView::SetTrayToolTip(std::string_view title, std::string_view status) {
    Gui(kToolTip, 0, [this, t = Q(title), s = Q(status)] {
        toolTip_ = s.isEmpty() ? t : t + "\n" + s;
        if (tray_) {
            tray_->setToolTip(toolTip_);
        }
    });
}

void CMainWindowView::SetBusy(bool busy) {
    Gui(kBusy, 0, [this, busy] { window_->SetBusy(busy); });
}

void CMainWindowView::MessageBox(std::string_view text) {
    Gui([this, t = Q(text)] {
        auto* box = new QMessageBox(QMessageBox::Information, window_->windowTitle(), t, QMessageBox::Ok,
                                    window_.get());
        // The button in the program's language (its text came as a control text), not the toolkit's.
        if (const auto ok = dialogTexts_.find(kCtlMessageBoxOk);
            ok != dialogTexts_.end() && !ok->second.isEmpty()) {
            box->button(QMessageBox::Ok)->setText(ok->second);
        }
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

// ---- opening ---------------------------------------------------------------------------------------------

void CMainWindowView::StartProgram(const QString& target) const {
    if (!QProcess::startDetached("xdg-open", {target})) {
        host_.Log(3, "CMainWindowView::Open xdg-open cannot be started for [" + target.toStdString() + "]");
    }
}

void CMainWindowView::OpenUrl(std::string_view url) {
    if (!IsWebAddress(url)) {
        host_.Log(3, "CMainWindowView::OpenUrl not a web address: [" + std::string(url.substr(0, 200)) + "]");
        return;
    }
    Gui([this, u = Q(url)] { StartProgram(u); });
}

void CMainWindowView::OpenFile(std::string_view path) {
    const std::string name(path);
    std::error_code error;
    if (name.empty() || name.front() != '/' || !std::filesystem::is_regular_file(name, error)) {
        host_.Log(3, "CMainWindowView::OpenFile no such file: [" + name.substr(0, 200) + "]");
        return;
    }
    Gui([this, p = Q(path)] { StartProgram(p); });
}

// ---- tray ------------------------------------------------------------------------------------------------

bool CMainWindowView::AddTrayOnGui() {
    const bool firstAnswer = !trayAsked_;
    trayAsked_ = true;
    const bool added = PlaceTrayIcon();
    if (firstAnswer) {
        ShowUnlessTray();  // the start's show waited for this answer
    }
    return added;
}

bool CMainWindowView::PlaceTrayIcon() {
    if (tray_) {
        return true;
    }
    const bool watcherOwned =
        watcher_ != nullptr && QDBusConnection::sessionBus().interface()->isServiceRegistered(kTrayWatcher);
    const bool mayAsk = TrayMayBeAsked(watcher_ != nullptr, watcherOwned, XEmbedTrayOwned());
    if (!mayAsk || !QSystemTrayIcon::isSystemTrayAvailable()) {
        window_->SetTrayPresent(false);
        if (!trayAddFailed_) {
            // The controller's retry runs on the "taskbar created" notice: the first failure starts it.
            trayAddFailed_ = true;
            host_.Post(HostLink::kTaskbarCreatedMessage, 0);
        }
        return false;
    }
    tray_ = std::make_unique<QSystemTrayIcon>();
    QIcon icon = window_->windowIcon();
    if (icon.isNull()) {
        icon = window_->style()->standardIcon(QStyle::SP_ComputerIcon);
    }
    tray_->setIcon(icon);
    tray_->setToolTip(toolTip_);
    if (trayMenu_) {
        tray_->setContextMenu(trayMenu_.get());
    }
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, context_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                             TrayClicked(reason == QSystemTrayIcon::DoubleClick);
                         }
                     });
    tray_->show();
    window_->SetTrayPresent(true);
    return true;
}

void CMainWindowView::TrayClicked(bool doubleClick) {
    window_->ShowWindow();  // centres on the first show of a client started with credentials
    host_.Post(HostLink::kTrayCallbackMessage, 0,
               (doubleClick ? HostLink::kMouseLeftDoubleClick : HostLink::kMouseLeftDown) | kShownByView);
}

bool CMainWindowView::AddTrayIcon() {
    return bridge_.Read<bool>([this] { return AddTrayOnGui(); }, options_.readLimit, false);
}

void CMainWindowView::ShowUnlessTray() {
    // Decided only once the controller asked for the tray icon: before that a window that is to stay
    // hidden behind its tray icon would show, and its first show from the tray would no longer centre it.
    if (!trayAsked_ || window_->TrayPresent() || window_->isVisible()) {
        return;
    }
    // No tray to come back from: the window shows at start (iconified when it was to be hidden). This is
    // not the first show of the window's own rule (a later show from the tray still centres it).
    if (hideAsked_) {
        window_->showMinimized();
    } else {
        window_->show();
    }
}

// ---- reads -----------------------------------------------------------------------------------------------

LoginFields CMainWindowView::GetLoginFields() {
    return bridge_.Read<LoginFields>([this] { return window_->ReadLoginFields(); }, options_.readLimit,
                                     lastFields_);
}

DomainTreeModel CMainWindowView::GetDomainTree() {
    return bridge_.Read<DomainTreeModel>([this] { return window_->ReadDomainTree(); }, options_.readLimit,
                                         lastTree_);
}

bool CMainWindowView::GetAllDomains() {
    return bridge_.Read<bool>([this] { return window_->ReadAllDomains(); }, options_.readLimit,
                              lastAllDomains_);
}

bool CMainWindowView::RegisterSessionNotification() {
    return bridge_.Read<bool>(
        [this] {
            if (!sessionWatch_) {
                auto watch = std::make_unique<CSessionWatch>(host_, options_.session);
                if (!watch->Start()) {
                    return false;
                }
                sessionWatch_ = std::move(watch);
            }
            return true;
        },
        options_.readLimit, false);
}

// ---- dialogs ---------------------------------------------------------------------------------------------

int CMainWindowView::RunDialog(DialogKind kind) {
    if (kind != DialogKind::About) {
        host_.Log(3, "CMainWindowView::RunDialog this dialog is not part of the window module");
        return 0;
    }
    return bridge_.Await([this](const std::function<void(int)>& done) {
        if (openDialog_) {
            done(0);  // one dialog at a time
            return;
        }
        auto* dialog = new CAboutDlg(host_, dialogTexts_, window_.get());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QDialog::finished, context_.get(), [done](int result) { done(result); });
        openDialog_ = dialog;
        dialog->open();  // no nested loop: the answer comes through finished
    });
}

int CMainWindowView::RunWindow(const std::function<QDialog*(QWidget* parent)>& make) {
    if (bridge_.Ended()) {
        return kDialogCancel;  // the GUI loop is over: nothing can be shown or answered
    }
    const int result = bridge_.Await([this, make](const std::function<void(int)>& done) {
        if (openDialog_) {
            done(0);  // one dialog at a time
            return;
        }
        QDialog* dialog = make(window_.get());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QDialog::finished, context_.get(), [done](int answer) {
            done(answer == QDialog::Accepted ? kDialogOk : kDialogCancel);
        });
        openDialog_ = dialog;
        dialog->open();  // no nested loop: the answer comes through finished
    });
    // Await gives 0 both for "another dialog was open" and for the end of the bridge while waiting.
    return result == 0 && bridge_.Ended() ? kDialogCancel : result;
}

int CMainWindowView::RunLogDialog(ILogDialog& dialog) {
    auto gate = std::make_shared<CDialogGate>();
    const int result =
        RunWindow([&dialog, gate](QWidget* parent) { return new CLogDlg(dialog, gate, parent); });
    gate->Shut();  // from here on the window leaves the dialog alone
    return result;
}

int CMainWindowView::RunChangePasswordDialog(IChangePasswdDlg& dialog) {
    auto gate = std::make_shared<CDialogGate>();
    const int result =
        RunWindow([&dialog, gate](QWidget* parent) { return new CPasswdDlg(dialog, gate, parent); });
    gate->Shut();
    return result;
}

int CMainWindowView::RunOptionsDialog(IOptionsDialog& dialog) {
    auto gate = std::make_shared<CDialogGate>();
    const int result =
        RunWindow([&dialog, gate](QWidget* parent) { return new COptionsDlg(dialog, gate, parent); });
    gate->Shut();
    dialog.SetOutcomeNotice({});  // the window is done with it (a notice already taken stays harmless)
    return result;
}

// ---- the GUI loop ----------------------------------------------------------------------------------------

int CMainWindowView::RunGuiLoop() {
    {
        const std::lock_guard lock(loopMutex_);
        if (quit_) {
            bridge_.End();
            return 0;
        }
        running_ = true;
    }
    bridge_.Post(0, [this] { ShowUnlessTray(); });  // once the first calls are drawn and the tray asked
    const int code = QApplication::exec();
    bridge_.End();
    if (openDialog_) {
        openDialog_->reject();
    }
    {
        const std::lock_guard lock(loopMutex_);
        running_ = false;
    }
    return code;
}

void CMainWindowView::QuitGuiLoop() {
    bridge_.End();  // waiting reads and dialogs return now, later calls at once
    {
        const std::lock_guard lock(loopMutex_);
        quit_ = true;
        quitSignal_.notify_all();
    }
    bridge_.PostLoopExit();
}

bool CMainWindowView::GuiLoopRunning() const {
    const std::lock_guard lock(loopMutex_);
    return running_ && !quit_;
}

bool CMainWindowView::WaitQuit(std::chrono::milliseconds limit) {
    std::unique_lock lock(loopMutex_);
    return quitSignal_.wait_for(lock, limit, [this] { return quit_; });
}

}  // namespace ravel::window
