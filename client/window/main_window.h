// CTarselFreeDlg's window (template 102): the login panel, the account panel with the domain tree, the status
// lines, the buttons, the menu bar. Everything here runs on the GUI thread; the view (window_view.h) brings
// the controller's calls over. Input leaves as posts to the controller.
//
// Regions: the upper 30 % of the client area holds the status lines and the buttons; the domain tree (and,
// on the login panel, the login controls) fills the rest, 2 px in from the sides and 15 px above the
// bottom edge.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QComboBox>
#include <QMainWindow>
#include <QPushButton>

#include "client/main_window_view.h"
#include "client/window/window_host.h"

class QCheckBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QShortcut;

namespace ravel::window {

class CTreeListCtrl;
class PLTransLabel;

// The user-name combo box. Its last entry clears the saved accounts when the list has one (two entries or
// more); it acts only when picked from the list, never when arrow keys or the wheel pass over it.
class CUserCombo : public QComboBox {
    Q_OBJECT

  public:
    explicit CUserCombo(QWidget* parent = nullptr);
    bool HasClearEntry() const { return count() >= 2; }

  signals:
    // The user chose an entry (from the list, or by keys onto an ordinary entry).
    void Chosen();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void OnActivated(int index);
    bool stepping_ = false;  // inside a key or wheel step
    int settled_ = -1;       // the entry before the step
};

// A push button drawn as a link; Enter and Space click it.
class CLinkButton : public QPushButton {
    Q_OBJECT

  public:
    explicit CLinkButton(QWidget* parent = nullptr);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// Builds a Qt menu from menu items; a chosen item calls onCommand(id). Icons come from ":/art/<bitmap>.svg".
void FillMenu(QMenu* menu, const std::vector<MenuItem>& items,
              const std::function<void(uint32_t)>& onCommand);

class CMainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit CMainWindow(HostLink host, QWidget* parent = nullptr);
    ~CMainWindow() override;

    // ---- the controller's calls, brought over ----
    void ShowPanel(Panel panel);
    Panel CurrentPanel() const { return panel_; }
    void SetStatusLines(const QString& user, const QString& status, const QString& address);
    void SetDomainTree(const DomainTreeModel& model);
    void DiscardTreeEdits();
    void SetAllDomains(bool checked);
    void SetUserList(const std::vector<std::string>& names);
    // Dropped when the user typed into the fields since the last ReadLoginFields (made from older text).
    void SetLoginFields(const LoginFields& fields);
    void SetCredentialsEnabled(bool enabled);
    void SetTitleText(const QString& title);
    void SetControlText(uint32_t id, const QString& text);
    void SetControlVisible(uint32_t id, bool visible);
    void SetLinkShade(int grey);
    void AlignLoginButton();
    void SetMainMenu(const std::vector<MenuItem>& menu);
    void SetBusy(bool busy);
    bool Busy() const { return busy_; }

    // ---- reads ----
    // Also marks the fields as read: SetLoginFields applies only while nothing was typed since.
    LoginFields ReadLoginFields() const;
    DomainTreeModel ReadDomainTree() const;
    bool ReadAllDomains() const;

    // ---- visibility ----
    // Whether a tray icon brings the window back: with one, close and minimise hide the window; without,
    // they iconify it (a hidden window could not be reached).
    void SetTrayPresent(bool present);
    bool TrayPresent() const { return trayPresent_; }
    void HideWindow();
    // Shows, raises and activates; the first show after MoveOffScreen centres the window on the screen.
    void ShowWindow();
    void MoveOffScreen();
    bool EverShown() const { return everShown_; }
    // Shift+F10: the tray menu in the window (at the given global point).
    void SetTrayMenuOpener(std::function<void(QPoint)> opener) { trayMenuOpener_ = std::move(opener); }
    // Told true just before the window shows (before the first show's centring), false once it has
    // hidden, whichever way it does; once per change.
    void SetVisibilityNotice(std::function<void(bool shown)> notice) {
        visibilityNotice_ = std::move(notice);
    }
    void setVisible(bool visible) override;

    // ---- for tests ----
    QWidget* Control(uint32_t id) const;
    CTreeListCtrl* Tree() const { return tree_; }
    CUserCombo* UserCombo() const { return combo_; }
    int StatusDraws() const { return statusDraws_; }
    int Centrings() const { return centrings_; }
    // The controls of a panel and of both (ids).
    static const std::vector<uint32_t>& PanelControls(Panel panel);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    Q_INVOKABLE void HideMinimised();  // queued from changeEvent
    // Tells the notice when the window's visibility differs from what it was last told (shown: before).
    void AnnounceVisibility(bool shown);
    void Build();
    QPushButton* AddButton(uint32_t id, bool action, QWidget* parent);
    QLabel* AddLabel(uint32_t id, QWidget* parent);
    void Name(QWidget* widget, const QString& name);
    void UpdateNames();
    void UpdateMinimum();
    void PlaceRegions();
    void PressEnter();
    // The focus to the current panel's first field (even while the window is hidden: it is the field that
    // has the keys once the window is activated).
    void FocusPanel();

    HostLink host_;
    std::map<uint32_t, QWidget*> controls_;
    QWidget* central_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* body_ = nullptr;
    QFrame* loginFrame_ = nullptr;
    QGridLayout* loginGrid_ = nullptr;
    CTreeListCtrl* tree_ = nullptr;
    CUserCombo* combo_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QCheckBox* allDomains_ = nullptr;
    PLTransLabel* purchase_ = nullptr;
    std::vector<QShortcut*> enterKeys_;
    std::function<void(QPoint)> trayMenuOpener_;
    std::function<void(bool)> visibilityNotice_;
    bool announcedShown_ = false;
    Panel panel_ = Panel::Login;
    bool panelFocused_ = false;  // the first panel's focus has been placed
    // The user's edits of the login fields, counted, and their count at the controller's last read.
    int loginEdits_ = 0;
    mutable int loginEditsRead_ = 0;
    bool busy_ = false;
    bool trayPresent_ = false;
    bool everShown_ = false;
    bool offScreen_ = false;
    bool loginAligned_ = false;
    int statusDraws_ = 0;
    int centrings_ = 0;
    std::map<uint32_t, bool> hiddenByCaller_;  // SetControlVisible(false) outlasts a panel switch
};

}  // namespace ravel::window
