// The main window as the controller sees it: what it draws (panels, status lines, the domain tree, the
// login fields, texts, links, title), what it asks (fields as edited, dialogs) and how input comes back.
// The controller knows nothing of Qt: the window module implements this interface, a silent client uses
// CHeadlessView, tests record the calls.
//
// Threads: every member is called on the controller's thread. Drawing calls never block (the window module
// carries them over to its GUI thread, coalescing state calls, latest wins). Reads of edited fields
// (GetLoginFields, GetDomainTree, GetAllDomains) wait for the GUI thread's answer, at most 2 s (then the
// last values the controller set come back). RunDialog blocks the controller's thread until the dialog is
// answered; the controller keeps dispatching its queue meanwhile, so an exit ends the dialog. (The controller
// calls RunDialog alone from a dialog thread of its own while its thread goes on drawing; QuitGuiLoop ends
// a dialog that is still open.)
//
// Input goes the other way as posts to the controller's queue: command ids (kMsgCommand; the Enter key is
// 1015), the tray callback (kMsgTrayCallback), and the combo box's selection (kCmdUserCombo with
// kComboSelected / kComboEdited as param). Close and minimise only hide the window, on the GUI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

class ILogDialog;
class IChangePasswdDlg;
class IOptionsDialog;

// Controls and commands of the main window (WM_COMMAND ids).
// The OK button of the message boxes the view shows (its text comes through SetControlText).
inline constexpr uint32_t kCtlMessageBoxOk = 1;
inline constexpr uint32_t kCmdRelogin = 1000;
inline constexpr uint32_t kCmdRefresh = 1004;
inline constexpr uint32_t kCmdSave = 1005;
inline constexpr uint32_t kCmdOptions = 1006;
inline constexpr uint32_t kCmdLog = 1007;
inline constexpr uint32_t kCmdAbout = 1008;
inline constexpr uint32_t kCmdAllDomains = 1010;
inline constexpr uint32_t kCmdUserCombo = 1012;
inline constexpr uint32_t kCmdLogin = 1015;
inline constexpr uint32_t kCmdRegisterLink = 1016;
inline constexpr uint32_t kCmdPurchaseLink = 1077;
// The about box (template 100): its version line, and its link (a click posts the id as a command).
inline constexpr uint32_t kCtlAboutVersion = 1051;
inline constexpr uint32_t kCmdAboutLink = 1057;
inline constexpr uint32_t kCmdTrayRelogin = 32771;
inline constexpr uint32_t kCmdRegisterGuide = 32773;
inline constexpr uint32_t kCmdMenuExit = 32774;
inline constexpr uint32_t kCmdHelpFriend = 32775;
inline constexpr uint32_t kCmdTrayOptions = 32776;
inline constexpr uint32_t kCmdSuggest = 32777;
inline constexpr uint32_t kCmdSite = 32779;
inline constexpr uint32_t kCmdDomainManagement = 32780;
inline constexpr uint32_t kCmdTrayLog = 32781;
inline constexpr uint32_t kCmdHelpFile = 32782;
inline constexpr uint32_t kCmdTrayPurchase = 32783;
inline constexpr uint32_t kCmdTrayShow = 32784;
// A flag in the param of the tray callback and of kCmdTrayShow: the view has shown and raised the window
// itself already, so the controller does not show it again (a late second show would bring back a window
// the user closed in between).
inline constexpr int64_t kShownByView = int64_t{1} << 32;
inline constexpr uint32_t kCmdMenuExit2 = 32785;
inline constexpr uint32_t kCmdSite2 = 32786;
inline constexpr uint32_t kCmdQuestions = 32787;
inline constexpr uint32_t kCmdNubo8 = 32788;
inline constexpr uint32_t kCmdDomainManagement2 = 32789;
inline constexpr uint32_t kCmdChangePassword = 32791;
inline constexpr uint32_t kCmdHelpAbout = 57670;
// param of a kCmdUserCombo post.
inline constexpr int64_t kComboSelected = 1;
inline constexpr int64_t kComboEdited = 2;

enum class Panel { Login, Account };

// One host of the domain tree: zone and host kept apart (the shown text is host '.' zone).
struct TreeHost {
    std::string host;
    std::string zone;
    std::string address;    // the address column, dotted text as shown or edited
    bool useDdns = false;   // first check box (id 0): the record is served
    bool notLocal = false;  // second check box (id 1): the record does not follow this machine
};

// One domain group: the top-level item's text and its hosts in slot order.
struct TreeGroup {
    std::string zone;
    std::string text;  // "%s    [ %s  --  %s ]"
    std::vector<TreeHost> hosts;
};

struct DomainTreeModel {
    std::vector<TreeGroup> groups;
    std::string useDdnsText;   // text of the first check box column
    std::string notLocalText;  // text of the second check box column
};

struct LoginFields {
    std::string userName;
    std::string password;
    bool rememberPassword = false;
};

// One item of a menu: a command (id != 0), a separator (id 0, no children) or a pop-up (children; id 0).
// A tab in text separates an accelerator's text; bitmap names a picture of the resources ("179"), or none.
struct MenuItem {
    uint32_t id = 0;
    std::string text;
    std::string bitmap;
    std::vector<MenuItem> children;

    bool operator==(const MenuItem& other) const = default;
};

// The dialogs the controller runs modally.
enum class DialogKind { Options, Log, About, ChangePassword };
// RunDialog's answers besides 0 (no dialog shown).
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

class IMainWindowView {
  public:
    virtual ~IMainWindowView() = default;

    // ---- drawing: never blocks ----
    virtual void ShowPanel(Panel panel) = 0;
    virtual void SetStatusLines(std::string_view user, std::string_view status, std::string_view address) = 0;
    // The tree keeps the user's unsaved edits (boxes, addresses) and its expansion across refills, until
    // DiscardTreeEdits (after a save or a re-login): the next refill then shows every value given.
    virtual void SetDomainTree(const DomainTreeModel& model) = 0;
    virtual void DiscardTreeEdits() {}
    virtual void SetAllDomains(bool checked) = 0;
    // The combo box's entries (the clear entry last when there is one) and the login fields.
    virtual void SetUserList(const std::vector<std::string>& names) = 0;
    virtual void SetLoginFields(const LoginFields& fields) = 0;
    virtual void SetCredentialsEnabled(bool enabled) = 0;
    virtual void SetTitle(std::string_view title) = 0;
    // The text of a control id (buttons, labels, links).
    virtual void SetControlText(uint32_t id, std::string_view text) = 0;
    virtual void SetControlVisible(uint32_t id, bool visible) = 0;
    // The purchase link's grey level (0..255) for the shade animation.
    virtual void SetLinkShade(int grey) = 0;
    // Lines the login button up with the password edit (no register link).
    virtual void AlignLoginButton() = 0;
    virtual void Hide() = 0;
    virtual void Show() = 0;
    virtual void MoveOffScreen() = 0;
    // The tray icon; false when no tray could take it.
    virtual bool AddTrayIcon() = 0;
    virtual void OpenUrl(std::string_view url) = 0;
    virtual void OpenFile(std::string_view path) = 0;
    virtual void MessageBox(std::string_view text) = 0;
    // The main window's menu bar, translated; drawn as given.
    virtual void SetMainMenu(const std::vector<MenuItem>& /*menu*/) {}
    // The menu the tray's right click shows (and Shift+F10 in the window); the latest one given is shown.
    virtual void SetTrayMenu(const std::vector<MenuItem>& /*menu*/) {}
    // The tray icon's tooltip: a title line and a status line.
    virtual void SetTrayToolTip(std::string_view /*title*/, std::string_view /*status*/) {}
    // A long action runs (true) or ended (false): the window shows a busy cursor meanwhile and ignores
    // further presses of the action buttons.
    virtual void SetBusy(bool /*busy*/) {}

    // ---- reads of edited fields: wait for the GUI thread, at most 2 s ----
    virtual LoginFields GetLoginFields() = 0;
    virtual DomainTreeModel GetDomainTree() = 0;
    virtual bool GetAllDomains() = 0;
    // Starts the session notifications (once, at initialisation; waits for the GUI thread like a read): from
    // then on the window posts kMsgSessionChange when the user's session comes back (made the active one
    // again, or unlocked). False when none can come; the controller then re-adds the tray icon on
    // kMsgTaskbarCreated instead. A view without them (the headless one) answers false.
    virtual bool RegisterSessionNotification() { return false; }

    // ---- blocking: a modal dialog; returns its result (0 when none was shown) ----
    virtual int RunDialog(DialogKind kind) = 0;
    // The log and change-password dialogs, drawn from the dialogs they are given (client/dialog_interfaces.h;
    // called on the controller's dialog thread, the dialogs used from the GUI thread until the call
    // returns, never after). They return kDialogOk, kDialogCancel (Cancel, Close, or the GUI loop's end
    // while the dialog was open), or 0 when no dialog was shown. Unless cancelled, a change-password dialog
    // whose OK started no change (Submit) is followed by the change with what the desktop side left in the
    // sections. By default they are RunDialog of their kind.
    virtual int RunLogDialog(ILogDialog& /*dialog*/) { return RunDialog(DialogKind::Log); }
    virtual int RunChangePasswordDialog(IChangePasswdDlg& /*dialog*/) {
        return RunDialog(DialogKind::ChangePassword);
    }
    // The options dialog, which draws what dialog gives and forwards the user's actions to it (same rules
    // as RunDialog). A view without one runs RunDialog(DialogKind::Options).
    virtual int RunOptionsDialog(IOptionsDialog& /*dialog*/) { return RunDialog(DialogKind::Options); }

    // ---- the GUI loop (interactive mode, on the main thread) ----
    // Runs the GUI loop until QuitGuiLoop; returns its code. The headless view returns at once.
    virtual int RunGuiLoop() = 0;
    // Ends RunGuiLoop (any thread); after it, every call returns at once.
    virtual void QuitGuiLoop() = 0;
};

// The view of a silent client (and of a client whose window module found no display): draws nothing,
// shows nothing; reads return what the controller set last.
class CHeadlessView final : public IMainWindowView {
  public:
    void ShowPanel(Panel /*panel*/) override {}
    void SetStatusLines(std::string_view /*user*/, std::string_view /*status*/,
                        std::string_view /*address*/) override {}
    void SetDomainTree(const DomainTreeModel& model) override { tree_ = model; }
    void SetAllDomains(bool checked) override { allDomains_ = checked; }
    void SetUserList(const std::vector<std::string>& /*names*/) override {}
    void SetLoginFields(const LoginFields& fields) override { fields_ = fields; }
    void SetCredentialsEnabled(bool /*enabled*/) override {}
    void SetTitle(std::string_view /*title*/) override {}
    void SetControlText(uint32_t /*id*/, std::string_view /*text*/) override {}
    void SetControlVisible(uint32_t /*id*/, bool /*visible*/) override {}
    void SetLinkShade(int /*grey*/) override {}
    void AlignLoginButton() override {}
    void Hide() override {}
    void Show() override {}
    void MoveOffScreen() override {}
    bool AddTrayIcon() override { return false; }
    void OpenUrl(std::string_view /*url*/) override {}
    void OpenFile(std::string_view /*path*/) override {}
    void MessageBox(std::string_view /*text*/) override {}
    LoginFields GetLoginFields() override { return fields_; }
    DomainTreeModel GetDomainTree() override { return tree_; }
    bool GetAllDomains() override { return allDomains_; }
    int RunDialog(DialogKind /*kind*/) override { return 0; }
    int RunGuiLoop() override { return 0; }
    void QuitGuiLoop() override {}

  private:
    LoginFields fields_;
    DomainTreeModel tree_;
    bool allDomains_ = false;
};

}  // namespace ravel
