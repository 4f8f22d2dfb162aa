// CMainWindowView: the controller's IMainWindowView drawn with Qt. It is made on the GUI (main) thread;
// every other member is called on the controller's thread and carried over by the bridge. The tray icon,
// its menu, the first show's centring, close and minimise are handled on the GUI thread without the
// controller; what the controller must know leaves as posts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include "client/main_window_view.h"
#include "client/window/gui_bridge.h"
#include "client/window/session_watch.h"
#include "client/window/window_host.h"

class QApplication;
class QDBusServiceWatcher;
class QMenu;

namespace ravel::window {

class CMainWindow;

// Whether Qt may be asked for the tray now. Qt decides once per process whether the desktop has a D-Bus
// tray host (at its first ask) and never looks again, so it is asked only when a tray is there (the
// host's watcher owns its name on the session bus, or an XEmbed tray manager owns its selection) or when
// no host can ever come (no session bus is watched). Otherwise a host that appears later would never get
// the icon.
bool TrayMayBeAsked(bool busWatched, bool watcherOwned, bool xembedTrayOwned);

class CMainWindowView final : public IMainWindowView {
  public:
    struct Options {
        std::chrono::milliseconds readLimit{2000};  // how long a read waits for the GUI thread
        bool watchTrayHost = true;                  // watch the session bus for a tray host
        SessionWatchOptions session;                // where RegisterSessionNotification looks
    };

    explicit CMainWindowView(HostLink host) : CMainWindowView(std::move(host), Options{}) {}
    CMainWindowView(HostLink host, Options options);
    ~CMainWindowView() override;
    CMainWindowView(const CMainWindowView&) = delete;
    CMainWindowView& operator=(const CMainWindowView&) = delete;

    // The application the entry made for this view; deleted after everything else of the view.
    void AdoptApplication(std::unique_ptr<QApplication> app);
    // Called first thing when the view goes.
    void SetOnDestroy(std::function<void()> onDestroy) { onDestroy_ = std::move(onDestroy); }

    // ---- IMainWindowView ----
    void ShowPanel(Panel panel) override;
    void SetStatusLines(std::string_view user, std::string_view status, std::string_view address) override;
    void SetDomainTree(const DomainTreeModel& model) override;
    void DiscardTreeEdits() override;
    void SetAllDomains(bool checked) override;
    void SetUserList(const std::vector<std::string>& names) override;
    void SetLoginFields(const LoginFields& fields) override;
    void SetCredentialsEnabled(bool enabled) override;
    void SetTitle(std::string_view title) override;
    void SetControlText(uint32_t id, std::string_view text) override;
    void SetControlVisible(uint32_t id, bool visible) override;
    void SetLinkShade(int grey) override;
    void AlignLoginButton() override;
    void Hide() override;
    void Show() override;
    void MoveOffScreen() override;
    bool AddTrayIcon() override;
    void OpenUrl(std::string_view url) override;
    void OpenFile(std::string_view path) override;
    void MessageBox(std::string_view text) override;
    void SetMainMenu(const std::vector<MenuItem>& menu) override;
    void SetTrayMenu(const std::vector<MenuItem>& menu) override;
    void SetTrayToolTip(std::string_view title, std::string_view status) override;
    void SetBusy(bool busy) override;
    LoginFields GetLoginFields() override;
    DomainTreeModel GetDomainTree() override;
    bool GetAllDomains() override;
    bool RegisterSessionNotification() override;
    int RunDialog(DialogKind kind) override;
    int RunLogDialog(ILogDialog& dialog) override;
    int RunChangePasswordDialog(IChangePasswdDlg& dialog) override;
    int RunOptionsDialog(IOptionsDialog& dialog) override;
    int RunGuiLoop() override;
    void QuitGuiLoop() override;

    // ---- GUI thread ----
    CMainWindow* Window() const { return window_.get(); }
    // A tray click (left or double): the first show's centring, show and raise, then the callback post.
    void TrayClicked(bool doubleClick);
    // The latest tray menu (null before SetTrayMenu).
    QMenu* TrayMenu() const { return trayMenu_.get(); }
    QDialog* OpenDialog() const { return openDialog_.data(); }
    // Whether the GUI loop runs now (for the exit hook).
    bool GuiLoopRunning() const;

    // ---- any thread ----
    // Waits until QuitGuiLoop was called, at most limit; true when it was.
    bool WaitQuit(std::chrono::milliseconds limit);
    CGuiBridge& Bridge() { return bridge_; }

  private:
    enum Kind : uint32_t {
        kPanel = 1,
        kStatus,
        kTree,
        kAllDomains,
        kUsers,
        kFields,
        kCredentials,
        kTitle,
        kText,
        kVisible,
        kShade,
        kShown,
        kMainMenu,
        kTrayMenu,
        kToolTip,
        kBusy,
    };
    // A state call: those only the main window shows wait while it is hidden (see CGuiBridge).
    void Gui(Kind kind, uint32_t id, CGuiBridge::Task task);
    void Gui(CGuiBridge::Task task) { bridge_.Post(0, std::move(task)); }
    // GUI thread: the window is about to show (true) or has hidden (false).
    void WindowShown(bool shown);
    bool AddTrayOnGui();
    bool PlaceTrayIcon();
    // The window at start: shown (or iconified) when no tray icon could be placed.
    void ShowUnlessTray();
    void StartProgram(const QString& target) const;
    // Opens the dialog make gives on the GUI thread (one at a time) and waits for it: kDialogOk when it was
    // accepted, kDialogCancel when it was rejected or the GUI loop ended first, 0 when another was open.
    int RunWindow(const std::function<QDialog*(QWidget* parent)>& make);

    std::unique_ptr<QApplication> ownedApp_;  // first: goes last
    std::function<void()> onDestroy_;
    HostLink host_;
    Options options_;
    CGuiBridge bridge_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<CMainWindow> window_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> trayMenu_;
    std::vector<MenuItem> trayItems_;         // what trayMenu_ was made from
    QDBusServiceWatcher* watcher_ = nullptr;  // owned by context_
    // GUI thread; made once RegisterSessionNotification succeeded.
    std::unique_ptr<CSessionWatch> sessionWatch_;
    QPointer<QDialog> openDialog_;
    std::map<uint32_t, QString> dialogTexts_;  // texts of the dialogs' controls (GUI thread)
    QString toolTip_;
    bool trayAddFailed_ = false;
    bool trayAsked_ = false;  // the controller asked for the tray icon once
    bool hideAsked_ = false;

    // The tray menu as last sent (controller thread): the same menu again wakes nobody.
    std::vector<MenuItem> sentTrayMenu_;
    bool trayMenuSent_ = false;
    // The controller's last values: what a read answers when the GUI thread does not (controller thread).
    LoginFields lastFields_;
    DomainTreeModel lastTree_;
    bool lastAllDomains_ = false;

    mutable std::mutex loopMutex_;
    std::condition_variable quitSignal_;
    bool quit_ = false;
    bool running_ = false;
};

}  // namespace ravel::window
