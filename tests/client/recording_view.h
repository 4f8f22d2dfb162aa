// A main window for the controller's tests: every call is recorded as one line of text, the edited fields
// are what the test sets (else what the controller drew last), the tray icon takes scripted answers, and a
// dialog can be held open until the test or QuitGuiLoop ends it. Thread-safe (dialogs run on a thread of
// the controller's).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/main_window_view.h"
#include "client/options_dialog.h"
#include "tests/client/fake_client_engine.h"

namespace ravel::test {

// A fake main-window view that turns each call into one text line in lines_ and keeps the drawn or
// test-edited state beside it, all under the single mutex lock_. The Set* calls for the tree, the
// all-domains box and the login fields overwrite the same fields that the Edit* calls write and
// that the Get* reads return, so a read gives whichever of the two came last. AddTrayIcon,
// RegisterSessionNotification and RunDialog answer from values the test scripts beforehand.
// RunDialog blocks on wake_ while dialogs are held, until HoldDialogs(false) or QuitGuiLoop wakes
// it.
class RecordingView final : public IMainWindowView {
  public:
    // ---- the test's side ----
    std::vector<std::string> Lines() const {
        std::lock_guard held(lock_);
        return lines_;
    }
    // Counts the recorded lines that Matches accepts for prefix, under the same lock that the
    // writers take.
    size_t Count(const std::string& prefix) const {
        std::lock_guard held(lock_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                 [&](const std::string& l) { return Matches(l, prefix); }));
    }
    size_t Size() const {
        std::lock_guard held(lock_);
        return lines_.size();
    }
    // Returns a copy of tree_, which holds the last SetDomainTree or EditTree, whichever ran
    // later.
    DomainTreeModel Tree() const {
        std::lock_guard held(lock_);
        return tree_;
    }
    std::vector<MenuItem> TrayMenu() const {
        std::lock_guard held(lock_);
        return trayMenu_;
    }
    std::vector<MenuItem> MainMenu() const {
        std::lock_guard held(lock_);
        return mainMenu_;
    }
    std::vector<int> Shades() const {
        std::lock_guard held(lock_);
        return shades_;
    }
    // The user edits: the tree, the all-domains box, the login fields.
    void EditTree(DomainTreeModel tree) {
        std::lock_guard held(lock_);
        tree_ = std::move(tree);
    }
    void EditAllDomains(bool checked) {
        std::lock_guard held(lock_);
        allDomains_ = checked;
    }
    void EditLoginFields(LoginFields fields) {
        std::lock_guard held(lock_);
        fields_ = std::move(fields);
    }
    // What RegisterSessionNotification answers (false, as without session notifications, by default).
    void AnswerSessionNotification(bool registered) {
        std::lock_guard held(lock_);
        sessionNotification_ = registered;
    }
    // Each AddTrayIcon consumes the front answer, and once the script runs out every call answers
    // true.
    void ScriptTray(std::deque<bool> answers) {
        std::lock_guard held(lock_);
        tray_ = std::move(answers);
    }
    // What RunDialog answers: 1 (OK, the default), 2 (Cancel) or 0 (no dialog shown, as without a window).
    void AnswerDialogs(int result) {
        std::lock_guard held(lock_);
        dialogResult_ = result;
    }
    // Runs inside RunOptionsDialog (on the dialog thread) with the controller's dialog, before the dialog is
    // recorded as "RunDialog Options".
    void OnOptionsDialog(std::function<void(IOptionsDialog&)> hook) {
        std::lock_guard held(lock_);
        optionsHook_ = std::move(hook);
    }
    // The lock is dropped before notify_all. Releasing the hold wakes each RunDialog now blocked,
    // while setting it only affects RunDialog calls that start afterwards.
    void HoldDialogs(bool hold) {
        {
            std::lock_guard held(lock_);
            holdDialogs_ = hold;
        }
        wake_.notify_all();
    }

    // ---- drawing ----
    void ShowPanel(Panel panel) override {
        // Any panel other than Login is recorded as Account.
        Add(panel == Panel::Login ? "ShowPanel Login" : "ShowPanel Account");
    }
    void SetStatusLines(std::string_view user, std::string_view status, std::string_view address) override {
        // The three texts are joined with "|", so ("alice", "up", "") gives "SetStatusLines
        // alice|up|".
        Add("SetStatusLines " + std::string(user) + "|" + std::string(status) + "|" + std::string(address));
    }
    // The model and its line are written under one lock rather than through Add, so a reader never
    // sees the line without the tree. Three groups give "SetDomainTree 3".
    void SetDomainTree(const DomainTreeModel& model) override {
        std::lock_guard held(lock_);
        tree_ = model;
        lines_.push_back("SetDomainTree " + std::to_string(model.groups.size()));
    }
    void SetAllDomains(bool checked) override {
        std::lock_guard held(lock_);
        allDomains_ = checked;
        lines_.push_back(std::string("SetAllDomains ") + (checked ? "1" : "0"));
    }
    void SetUserList(const std::vector<std::string>& names) override {
        // {"a", "b"} gives "SetUserList a b", and an empty list gives just "SetUserList".
        std::string line = "SetUserList";
        for (const auto& n : names) {
            line += " " + n;
        }
        Add(line);
    }
    void SetLoginFields(const LoginFields& fields) override {
        std::lock_guard held(lock_);
        fields_ = fields;
        // Only the user name and the remember flag reach the line; the rest of the fields is kept
        // only in fields_.
        lines_.push_back("SetLoginFields " + fields.userName + " " + (fields.rememberPassword ? "1" : "0"));
    }
    void SetCredentialsEnabled(bool enabled) override {
        Add(std::string("SetCredentialsEnabled ") + (enabled ? "1" : "0"));
    }
    void SetTitle(std::string_view title) override { Add("SetTitle " + std::string(title)); }
    void SetControlText(uint32_t id, std::string_view text) override {
        Add("SetControlText " + std::to_string(id) + " " + std::string(text));
    }
    void SetControlVisible(uint32_t id, bool visible) override {
        Add("SetControlVisible " + std::to_string(id) + " " + (visible ? "1" : "0"));
    }
    // shades_ keeps every grey in call order for Shades(), besides the line.
    void SetLinkShade(int grey) override {
        std::lock_guard held(lock_);
        shades_.push_back(grey);
        lines_.push_back("SetLinkShade " + std::to_string(grey));
    }
    void AlignLoginButton() override { Add("AlignLoginButton"); }
    void Hide() override { Add("Hide"); }
    void Show() override { Add("Show"); }
    void MoveOffScreen() override { Add("MoveOffScreen"); }
    // The call is recorded even when the script then answers false.
    bool AddTrayIcon() override {
        std::lock_guard held(lock_);
        lines_.push_back("AddTrayIcon");
        if (tray_.empty()) {
            return true;
        }
        const bool answer = tray_.front();
        tray_.pop_front();
        return answer;
    }
    void OpenUrl(std::string_view url) override { Add("OpenUrl " + std::string(url)); }
    void OpenFile(std::string_view path) override { Add("OpenFile " + std::string(path)); }
    void MessageBox(std::string_view text) override { Add("MessageBox " + std::string(text)); }
    // Menus are recorded by their top-level ids ("0" for a separator or a pop-up).
    void SetMainMenu(const std::vector<MenuItem>& menu) override {
        std::lock_guard held(lock_);
        mainMenu_ = menu;
        lines_.push_back("SetMainMenu " + Ids(menu));
    }
    void SetTrayMenu(const std::vector<MenuItem>& menu) override {
        std::lock_guard held(lock_);
        trayMenu_ = menu;
        lines_.push_back("SetTrayMenu " + Ids(menu));
    }
    void SetTrayToolTip(std::string_view title, std::string_view status) override {
        Add("SetTrayToolTip " + std::string(title) + "|" + std::string(status));
    }
    void SetBusy(bool busy) override { Add(std::string("SetBusy ") + (busy ? "1" : "0")); }
    void DiscardTreeEdits() override { Add("DiscardTreeEdits"); }

    // ---- reads ----
    LoginFields GetLoginFields() override {
        std::lock_guard held(lock_);
        return fields_;
    }
    DomainTreeModel GetDomainTree() override {
        std::lock_guard held(lock_);
        return tree_;
    }
    bool GetAllDomains() override {
        std::lock_guard held(lock_);
        return allDomains_;
    }

    // Records the call and answers whatever AnswerSessionNotification set last.
    bool RegisterSessionNotification() override {
        std::lock_guard held(lock_);
        lines_.emplace_back("RegisterSessionNotification");
        return sessionNotification_;
    }

    int RunDialog(DialogKind kind) override {
        // The names are looked up by DialogKind's numeric value, so their order must follow the
        // enum's.
        static const char* const kNames[] = {"Options", "Log", "About", "ChangePassword"};
        std::unique_lock held(lock_);
        // The line is pushed before waiting, so a test can see the dialog is open while it is
        // held.
        lines_.push_back(std::string("RunDialog ") + kNames[static_cast<int>(kind)]);
        // wait releases lock_ while blocked, so other calls and the test's reads go on. Because
        // quit_ is never cleared, every dialog after QuitGuiLoop returns at once.
        wake_.wait(held, [this] { return !holdDialogs_ || quit_; });
        // Read after the wait, so a test may change the answer while the dialog is held.
        return dialogResult_;
    }
    int RunOptionsDialog(IOptionsDialog& dialog) override {
        // The hook is copied under the lock and run without it, so it can call this view's
        // methods, which lock the non-recursive lock_, without deadlocking.
        std::function<void(IOptionsDialog&)> hook;
        {
            std::lock_guard held(lock_);
            hook = optionsHook_;
        }
        if (hook) {
            hook(dialog);
        }
        return RunDialog(DialogKind::Options);
    }
    // Returns at once instead of running a loop.
    int RunGuiLoop() override { return 0; }
    void QuitGuiLoop() override {
        {
            std::lock_guard held(lock_);
            quit_ = true;
            lines_.emplace_back("QuitGuiLoop");
        }
        // Wakes held dialogs; the flag set above keeps them from blocking again.
        wake_.notify_all();
    }

  private:
    static std::string Ids(const std::vector<MenuItem>& menu) {
        std::string ids;
        for (const MenuItem& item : menu) {
            // A comma goes before every id but the first.
            ids += (ids.empty() ? "" : ",") + std::to_string(item.id);
        }
        return ids;
    }
    // Set by OnOptionsDialog; empty means RunOptionsDialog goes straight to RunDialog.
    std::function<void(IOptionsDialog&)> optionsHook_;
    // Used for calls that keep no state besides their line.
    void Add(std::string line) {
        std::lock_guard held(lock_);
        lines_.push_back(std::move(line));
    }

    // mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::string> lines_;
    DomainTreeModel tree_;
    bool allDomains_ = false;
    LoginFields fields_;
    std::deque<bool> tray_;
    bool sessionNotification_ = false;
    std::vector<int> shades_;
    std::vector<MenuItem> trayMenu_;
    std::vector<MenuItem> mainMenu_;
    // 1 answers OK until AnswerDialogs changes it.
    int dialogResult_ = 1;
    bool holdDialogs_ = false;
    bool quit_ = false;
};

}  // namespace ravel::test
