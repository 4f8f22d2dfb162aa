// The log, options and change-password windows, opened through the view's Run* calls from a thread that
// stands in for the controller's dialog thread, with small fakes of the dialog interfaces: their texts and
// control ids, the log's rows and icons, Clear, OK with a refused and an accepted store, the run-as-service
// toggle (busy, outcome, confirmation), the password check and the wait for the change; the GUI loop's end
// cancels an open dialog, and the window leaves the logic alone once the wait is over.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QResource>
#include <QTableWidget>

#include "client/dialog_interfaces.h"
#include "client/window/log_dlg.h"
#include "client/window/options_dlg.h"
#include "client/window/passwd_dlg.h"
#include "client/window/window_view.h"
#include "tests/window/window_test_support.h"

namespace ravel::window {
namespace {

using namespace std::chrono_literals;
using test::App;
using test::FakeHost;

// ---- fakes of the dialog interfaces (GUI thread and test thread: every member under a lock) ----

// Counts the calls that came after the test declared the dialog gone.
class CallCheck {
  public:
    // A call counts as late only when Gone was set before it. Both members are atomic because the
    // GUI thread calls in while the test thread sets Gone.
    void Called() {
        if (gone_.load()) {
            ++late_;
        }
    }
    void Gone() { gone_ = true; }
    int Late() const { return late_.load(); }

  private:
    std::atomic<bool> gone_{false};
    std::atomic<int> late_{0};
};

// Texts gives the title, the two button texts, three column titles with widths, and the message
// for a failed clear. Clear swaps rows for afterClear and returns clearWorks, so a test can script
// both outcomes of a clear.
class FakeLog final : public ILogDialog {
  public:
    LogDialogTexts Texts() const override {
        check.Called();
        return {"Log_42", "Close", "Clear", {{"", 20}, {"Message", 200}, {"Time", 160}}, "cannot clear"};
    }
    void Fill() override { check.Called(); }
    bool Clear() override {
        const std::lock_guard lock(mutex);
        check.Called();
        ++clears;
        rows = afterClear;
        return clearWorks;
    }
    // Returns a reference to rows, which Clear replaces with afterClear.
    const std::vector<LogRow>& Rows() const override {
        check.Called();
        return rows;
    }
    bool Busy() const override { return false; }

    mutable CallCheck check;
    std::mutex mutex;
    std::vector<LogRow> rows;
    std::vector<LogRow> afterClear;
    bool clearWorks = true;
    int clears = 0;
};

// Submit records every attempt as old|new|confirm. It answers "no match" when the new password and
// its confirmation differ. Otherwise it sets busy and returns an empty string, meaning the change
// started. The dialog then waits on Busy, which the test clears to end the change.
class FakePasswd final : public IChangePasswdDlg {
  public:
    PasswdDialogTexts Texts() const override {
        check.Called();
        return {"Password",
                {{kPasswdOld, "Old:"},
                 {kPasswdNew, "New:"},
                 {kPasswdConfirm, "Again:"},
                 {kPasswdOk, "&OK"},
                 {kPasswdCancel, "&Cancel"}}};
    }
    std::string Submit(std::string_view oldPassword, std::string_view newPassword,
                       std::string_view confirm) override {
        check.Called();
        const std::lock_guard lock(mutex);
        submits.push_back(std::string(oldPassword) + "|" + std::string(newPassword) + "|" +
                          std::string(confirm));
        if (newPassword != confirm) {
            return "no match";
        }
        busy = true;
        return {};
    }
    bool Busy() const override {
        check.Called();
        return busy.load();
    }

    mutable CallCheck check;
    std::mutex mutex;
    std::vector<std::string> submits;
    std::atomic<bool> busy{false};
};

class FakeOptions final : public IOptionsDialog {
  public:
    // Open gives a fixed display: autorun and log on, a log size of 120, a label for each control
    // id, the button texts for the confirmation question, and two connections to choose from.
    OptionsDisplay Open() override {
        check.Called();
        OptionsDisplay d;
        d.fields.autoRun = true;
        d.fields.isLog = true;
        d.fields.maxLog = 120;
        d.title = "Options_42";
        d.controlTexts = {{kOptOk, "OK"},
                          {kOptCancel, "Cancel"},
                          {kOptChooseConnection, "Use"},
                          {kOptAutoRun, "Start with the desktop"},
                          {kOptRunAsService, "Run as a service"},
                          {kOptIsLog, "Keep a log"},
                          {kOptAutoLogin, "Log in at start"},
                          {kOptAutoDial, "Dial when offline"},
                          {kOptVersionCheck, "Check for updates"},
                          {kOptAutoMinimize, "Start minimised"}};
        d.maxLogLabel = "Log entries:";
        d.yesButton = "Go on";
        d.noButton = "Keep it";
        d.serverAddressLabel = "Server:";
        d.serverAddress = "192.0.2.7";
        d.connections = {"dsl", "mobile"};
        // The chosen connection is the literal text "NULL", which the dialog must show unchanged
        // until a connection is chosen.
        d.chosenConnection = "NULL";
        return d;
    }
    // Records the index and answers the first name for 0 and the second for any other index.
    std::string ChooseConnection(int index) override {
        check.Called();
        const std::lock_guard lock(mutex);
        chosen = index;
        return index == 0 ? "dsl" : "mobile";
    }
    OptionsStoreResult Store(const OptionsFields& fields) override {
        check.Called();
        const std::lock_guard lock(mutex);
        stores.push_back(fields);
        // Every call is recorded, refused or not. A log size outside 0..kMaxLogLimit is refused
        // with a message: 600 is refused, an empty entry arrives as -1 and is refused, and 250 is
        // stored.
        if (fields.maxLog < 0 || fields.maxLog > kMaxLogLimit) {
            return {false, "0 to 500"};
        }
        return {true, {}};
    }
    // Records (on, confirmed) and takes the next scripted answer off the front. An empty script
    // gives a default ToggleStartResult. busy is set only for a Started answer, so Busy stays true
    // until Finish ends the run.
    ToggleStartResult BeginServiceToggle(bool on, bool confirmed) override {
        check.Called();
        const std::lock_guard lock(mutex);
        toggles.emplace_back(on, confirmed);
        ToggleStartResult next = script.empty() ? ToggleStartResult{} : script.front();
        if (!script.empty()) {
            script.erase(script.begin());
        }
        busy = next.kind == ToggleStart::Started;
        return next;
    }
    bool Busy() const override {
        const std::lock_guard lock(mutex);
        return busy;
    }
    // Swapping with an empty optional hands the outcome over once; a second call gets nullopt.
    std::optional<ServiceToggleOutcome> TakeOutcome() override {
        check.Called();
        const std::lock_guard lock(mutex);
        std::optional<ServiceToggleOutcome> out;
        out.swap(outcome);
        return out;
    }
    // The dialog registers its notice callback here. The tests expect it cleared once the dialog
    // goes, which HasNotice checks.
    void SetOutcomeNotice(std::function<void()> notice) override {
        const std::lock_guard lock(mutex);
        notice_ = std::move(notice);
    }
    // The toggle's thread: the run ended with out.
    void Finish(ServiceToggleOutcome out) {
        // The notice is copied under the lock but called after the lock is released. The callback
        // may call back into the fake, for example TakeOutcome, which locks the same non-recursive
        // mutex and would deadlock otherwise.
        std::function<void()> notice;
        {
            const std::lock_guard lock(mutex);
            outcome = std::move(out);
            busy = false;
            notice = notice_;
        }
        if (notice) {
            notice();
        }
    }
    // Returns a copy, so a test can keep the callback and call it after the dialog has dropped it,
    // as a late notice.
    std::function<void()> Notice() const {
        const std::lock_guard lock(mutex);
        return notice_;
    }
    bool HasNotice() const {
        const std::lock_guard lock(mutex);
        return static_cast<bool>(notice_);
    }

    CallCheck check;
    // Mutable because the const Busy, Notice and HasNotice lock it too.
    mutable std::mutex mutex;
    std::vector<ToggleStartResult> script;
    std::vector<std::pair<bool, bool>> toggles;
    std::vector<OptionsFields> stores;
    std::optional<ServiceToggleOutcome> outcome;
    int chosen = -1;
    bool busy = false;

  private:
    std::function<void()> notice_;
};

// ---- running a dialog ----

CMainWindowView::Options Quick() {
    // Designated initializers: the fields not named keep their defaults.
    return {.readLimit = 5000ms, .watchTrayHost = false};
}

// The resource file with the log's icons, as the module's entry registers it.
void RegisterResources() {
    // The static makes the registration happen once per process. A failed ASSERT here returns only
    // from this helper, so a caller's later checks still run.
    static const bool registered =
        QResource::registerResource(QString(RAVEL_TEST_STAGE_DIR) + "/ddnsinterface.rcc");
    ASSERT_TRUE(registered);
}

// Runs fn on the GUI thread and returns its answer (the controller side's way to look and click).
template <class T>
T OnGui(CMainWindowView& view, std::function<T()> fn) {
    // The calling thread blocks until fn has run on the GUI thread, for at most 5000 ms. This is
    // why the tests make their checks inside fn: they then run on the GUI thread. Lambdas that
    // only act return true to give Read a value type.
    return view.Bridge().Read<T>(std::move(fn), 5000ms, T{});
}

// Waits until the view shows a dialog of type D; null when none came.
template <class D>
D* WaitOpen(CMainWindowView& view) {
    // Up to 500 tries, 5 ms apart. qobject_cast gives null both when no dialog is open and when
    // the open one is of another type, so WaitOpen<QDialog> accepts any dialog.
    for (int i = 0; i < 500; ++i) {
        if (D* open = OnGui<D*>(view, [&] { return qobject_cast<D*>(view.OpenDialog()); })) {
            return open;
        }
        std::this_thread::sleep_for(5ms);
    }
    return nullptr;
}

// Runs controller on a thread of its own while the GUI loop runs; the GUI loop ends after it.
void WithGuiLoop(CMainWindowView& view, const std::function<void()>& controller) {
    // QuitGuiLoop comes after controller() whatever happens in it, including a failed ASSERT that
    // returns early, so RunGuiLoop always ends. The jthread is then joined by its destructor.
    std::jthread thread([&] {
        controller();
        view.QuitGuiLoop();
    });
    view.RunGuiLoop();
}

bool WaitUntil(const std::function<bool()>& done) {
    // Up to 1000 tries, 5 ms apart, about 5 s. The final call of done() gives the result after the
    // last wait.
    for (int i = 0; i < 1000 && !done(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

template <class W>
W* Child(QWidget* dialog, uint32_t id) {
    // The dialogs name each control by its decimal control id, and findChild searches all
    // descendants by object name.
    return dialog->findChild<W*>(QString::number(id));
}

// The widget Tab moves to from w (widgets that take no focus by Tab are passed over).
QWidget* NextTabStop(QWidget* w) {
    // Goes once around the focus chain, stopping when it comes back to w. It passes over widgets
    // that take no Tab focus, that are hidden within the window, or that are disabled.
    for (QWidget* next = w->nextInFocusChain(); next != nullptr && next != w;
         next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) != 0 && next->isVisibleTo(w->window()) &&
            next->isEnabled()) {
            return next;
        }
    }
    return nullptr;
}

QImage IconImage(const QIcon& icon) {
    // Both icons are drawn at 16x16 and converted to one format, so two icons compare by their
    // pixels rather than by identity.
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

// ---- the log ----

TEST(DialogsTest, LogShowsItsTextsAndRowsInOrderWithIconsByTypeAndClearRefills) {
    App();
    RegisterResources();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    FakeLog log;
    // The fake gives the newest row first, and the table must keep that order rather than sort.
    log.rows = {{1, kLogImageOther, "newest: link lost", "2026-12-13 10:02:00"},
                {0, kLogImageEvent, "older: logged in", "2026-12-13 10:00:00"}};
    struct Case {
        bool clearWorks;
        QString message;  // shown after the clear
    };
    std::atomic<int> result{-1};
    std::jthread dialog;  // joined after the loop at the latest
    WithGuiLoop(view, [&] {
        // RunLogDialog blocks its caller until the dialog ends. It runs on a thread of its own
        // while the controller thread inspects the window through OnGui.
        dialog = std::jthread([&] { result = view.RunLogDialog(log); });
        CLogDlg* dlg = WaitOpen<CLogDlg>(view);
        ASSERT_NE(dlg, nullptr);
        OnGui<bool>(view, [&] {
            EXPECT_EQ(dlg->objectName(), "138");
            EXPECT_EQ(dlg->windowTitle(), "Log_42");
            QTableWidget* list = Child<QTableWidget>(dlg, kLogList);
            EXPECT_EQ(list, dlg->List());
            EXPECT_EQ(list->columnCount(), 3);
            const int widths[] = {20, 200, 160};
            const char* titles[] = {"", "Message", "Time"};
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(list->columnWidth(c), widths[c]);
                EXPECT_EQ(list->horizontalHeaderItem(c)->text(), titles[c]);
            }
            EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
            EXPECT_TRUE(list->showGrid());
            EXPECT_EQ(list->rowCount(), 2);
            EXPECT_EQ(list->item(0, 1)->text(), "newest: link lost");  // the logic's order: newest first
            EXPECT_EQ(list->item(0, 2)->text(), "2026-12-13 10:02:00");
            EXPECT_EQ(list->item(1, 1)->text(), "older: logged in");
            EXPECT_EQ(list->item(0, 0)->data(kLogImageRole).toInt(), kLogImageOther);
            EXPECT_EQ(list->item(1, 0)->data(kLogImageRole).toInt(), kLogImageEvent);
            // The icons are the resource file's two pictures, one per kind.
            EXPECT_EQ(IconImage(list->item(0, 0)->icon()), IconImage(QIcon(":/art/log4.svg")));
            EXPECT_EQ(IconImage(list->item(1, 0)->icon()), IconImage(QIcon(":/art/log2.svg")));
            EXPECT_NE(IconImage(QIcon(":/art/log4.svg")), IconImage(QIcon(":/art/log2.svg")));
            EXPECT_FALSE(IconImage(QIcon(":/art/log2.svg")).isNull());
            EXPECT_EQ(list->item(0, 1)->textAlignment(), Qt::AlignCenter);
            const std::pair<uint32_t, const char*> buttons[] = {{kLogCloseButton, "Close"},
                                                                {kLogClearButton, "Clear"}};
            for (const auto& [id, text] : buttons) {
                auto* button = Child<QPushButton>(dlg, id);
                EXPECT_NE(button, nullptr) << id;
                if (button != nullptr) {
                    EXPECT_EQ(button->text(), text);
                    EXPECT_EQ(button->accessibleName(), text);
                }
            }
            // The message line stays hidden until a clear fails.
            EXPECT_FALSE(dlg->Message()->isVisibleTo(dlg));
            return true;
        });
        // The first case refuses the clear: its message shows, yet the list is still filled again.
        // The second case accepts the clear: the message is empty and hidden. Each click reaches
        // the fake's Clear, which is why clears is 2 at the end.
        for (const Case& c : {Case{false, "cannot clear"}, Case{true, ""}}) {
            SCOPED_TRACE(c.clearWorks);
            {
                // The GUI thread reads these fields inside Clear, so they are set under the fake's
                // lock.
                const std::lock_guard lock(log.mutex);
                log.clearWorks = c.clearWorks;
                log.afterClear = {{0, kLogImageEvent, c.clearWorks ? "after a clear" : "kept", "t"}};
            }
            OnGui<bool>(view, [&] {
                // click() runs its handler at once on the GUI thread, so the list can be checked
                // right after it.
                Child<QPushButton>(dlg, kLogClearButton)->click();
                QTableWidget* list = dlg->List();
                EXPECT_EQ(list->rowCount(), 1);  // filled again from the logic
                EXPECT_EQ(list->item(0, 1)->text(), c.clearWorks ? "after a clear" : "kept");
                EXPECT_EQ(dlg->Message()->isVisibleTo(dlg), !c.message.isEmpty());
                EXPECT_EQ(dlg->Message()->text(), c.message);
                return true;
            });
        }
        // A result still at -1 shows that the Run call is still waiting while the dialog is open.
        EXPECT_EQ(result.load(), -1) << "the dialog returned before it was closed";
        OnGui<bool>(view, [&] {
            Child<QPushButton>(dlg, kLogCloseButton)->click();
            return true;
        });
        // Joining before Gone lets calls made while the dialog closes count as on time; any call
        // after the wait is over counts as late.
        dialog.join();
        log.check.Gone();
    });
    EXPECT_EQ(result.load(), kDialogOk);
    EXPECT_EQ(log.clears, 2);
    EXPECT_EQ(log.check.Late(), 0);
}

// ---- the options ----

TEST(DialogsTest, OptionsShowTheirFieldsAndOkStoresOrStaysOpenWithTheMessage) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    FakeOptions options;
    std::atomic<int> result{-1};
    std::jthread dialog;
    WithGuiLoop(view, [&] {
        dialog = std::jthread([&] { result = view.RunOptionsDialog(options); });
        COptionsDlg* dlg = WaitOpen<COptionsDlg>(view);
        ASSERT_NE(dlg, nullptr);
        OnGui<bool>(view, [&] {
            EXPECT_EQ(dlg->objectName(), "139");
            EXPECT_EQ(dlg->windowTitle(), "Options_42");
            // Each box's checked state must match the fields it was opened with, and its
            // accessible name must equal its label.
            const std::pair<uint32_t, bool> boxes[] = {{kOptAutoRun, true},      {kOptRunAsService, false},
                                                       {kOptIsLog, true},        {kOptAutoLogin, false},
                                                       {kOptAutoDial, false},    {kOptVersionCheck, true},
                                                       {kOptAutoMinimize, false}};
            for (const auto& [id, checked] : boxes) {
                QCheckBox* box = dlg->Box(id);
                EXPECT_NE(box, nullptr) << id;
                if (box != nullptr) {
                    EXPECT_EQ(box->isChecked(), checked) << id;
                    EXPECT_FALSE(box->text().isEmpty()) << id;
                    EXPECT_EQ(box->accessibleName(), box->text()) << id;
                }
            }
            EXPECT_EQ(dlg->Box(kOptRunAsService)->text(), "Run as a service");
            // The log size is shown as text in its edit, which is named by its control id.
            EXPECT_EQ(dlg->MaxLog()->objectName(), "1035");
            EXPECT_EQ(dlg->MaxLog()->text(), "120");
            EXPECT_EQ(dlg->MaxLog()->accessibleName(), "Log entries:");
            auto* server = Child<QLineEdit>(dlg, kOptServerAddress);
            EXPECT_EQ(server->text(), "192.0.2.7");
            EXPECT_TRUE(server->isReadOnly());
            EXPECT_EQ(Child<QLabel>(dlg, kOptChosenConnection)->text(), "NULL");
            auto* list = Child<QListWidget>(dlg, kOptConnections);
            EXPECT_EQ(list->count(), 2);
            // Nothing selected: the choose button changes nothing.
            Child<QPushButton>(dlg, kOptChooseConnection)->click();
            EXPECT_EQ(Child<QLabel>(dlg, kOptChosenConnection)->text(), "NULL");
            // With row 1 selected, the choose button calls ChooseConnection(1). The fake answers
            // the second name, and the test checks at the end that chosen is 1.
            list->setCurrentRow(1);
            Child<QPushButton>(dlg, kOptChooseConnection)->click();
            EXPECT_EQ(Child<QLabel>(dlg, kOptChosenConnection)->text(), "mobile");
            EXPECT_EQ(Child<QPushButton>(dlg, kOptOk)->text(), "OK");
            EXPECT_EQ(Child<QPushButton>(dlg, kOptCancel)->text(), "Cancel");
            // Tab runs down the boxes to the edits, the list and the buttons.
            EXPECT_EQ(NextTabStop(dlg->Box(kOptAutoMinimize)), dlg->MaxLog());
            EXPECT_EQ(NextTabStop(Child<QPushButton>(dlg, kOptOk)), Child<QPushButton>(dlg, kOptCancel));
            return true;
        });
        struct Case {
            QString maxLog;
            bool closes;
        };
        // 600 is over the limit and an empty entry arrives as -1; both are refused and the dialog
        // stays open with the message. 250 is stored and closes the dialog with OK.
        for (const Case& c : {Case{"600", false}, Case{"", false}, Case{"250", true}}) {
            SCOPED_TRACE(c.maxLog.toStdString());
            OnGui<bool>(view, [&] {
                dlg->MaxLog()->setText(c.maxLog);
                // The box is checked on every try, so the accepted store must carry autoLogin.
                dlg->Box(kOptAutoLogin)->setChecked(true);
                Child<QPushButton>(dlg, kOptOk)->click();
                if (!c.closes) {
                    EXPECT_TRUE(dlg->isVisible());
                    EXPECT_TRUE(dlg->Message()->isVisibleTo(dlg));
                    EXPECT_EQ(dlg->Message()->text(), "0 to 500");
                }
                return true;
            });
            if (c.closes) {
                // Only an accepted store ends the dialog, so only then is the Run thread joined.
                dialog.join();
            } else {
                EXPECT_EQ(result.load(), -1) << "a refused store must keep the dialog open";
            }
        }
        options.check.Gone();
    });
    EXPECT_EQ(result.load(), kDialogOk);
    ASSERT_EQ(options.stores.size(), 3U);
    EXPECT_EQ(options.stores[0].maxLog, 600);
    EXPECT_EQ(options.stores[1].maxLog, -1);
    EXPECT_EQ(options.stores[2].maxLog, 250);
    EXPECT_TRUE(options.stores[2].autoLogin);
    EXPECT_TRUE(options.stores[2].isLog);
    EXPECT_EQ(options.chosen, 1);
    EXPECT_FALSE(options.HasNotice()) << "the notice must be cleared when the dialog goes";
    EXPECT_EQ(options.check.Late(), 0);
}

TEST(DialogsTest, TheServiceToggleShowsBusyUntilItsOutcomeArrivesFromAnotherThread) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    FakeOptions options;
    // A single Started answer: the toggle starts and stays busy until Finish.
    options.script = {{ToggleStart::Started, {}, {}, {}}};
    std::atomic<int> result{-1};
    std::jthread dialog;
    WithGuiLoop(view, [&] {
        dialog = std::jthread([&] { result = view.RunOptionsDialog(options); });
        COptionsDlg* dlg = WaitOpen<COptionsDlg>(view);
        ASSERT_NE(dlg, nullptr);
        OnGui<bool>(view, [&] {
            // The click asks BeginServiceToggle(true, false). While the toggle waits, the box
            // shows the new state, the cursor is busy and the listed controls are disabled. Cancel
            // stays usable.
            dlg->Box(kOptRunAsService)->click();
            EXPECT_TRUE(dlg->Waiting());
            EXPECT_EQ(dlg->cursor().shape(), Qt::BusyCursor);
            EXPECT_TRUE(dlg->Box(kOptRunAsService)->isChecked());
            for (const uint32_t id : {kOptRunAsService, kOptAutoRun, kOptIsLog, kOptOk, kOptMaxLog}) {
                EXPECT_FALSE(dlg->findChild<QWidget*>(QString::number(id))->isEnabled()) << id;
            }
            EXPECT_TRUE(Child<QPushButton>(dlg, kOptCancel)->isEnabled());
            return true;
        });
        // Finish can only reach the dialog through a registered notice, so the test first waits
        // until the dialog has set one.
        ASSERT_TRUE(WaitUntil([&] { return options.HasNotice(); }));
        ServiceToggleOutcome out;
        out.on = true;
        out.runAsService = true;
        out.autoRunEnabled = false;
        out.text = "the service was installed";
        out.rootCommand = "sudo /opt/x/RavelService -install";
        // The notice is called off the GUI thread, as by the toggle's own thread. The dialog must
        // take the outcome over to the GUI thread, so the end of the wait is polled.
        std::thread([&] { options.Finish(out); }).join();  // as the toggle's own thread does
        EXPECT_TRUE(WaitUntil([&] { return OnGui<bool>(view, [&] { return !dlg->Waiting(); }); }));
        OnGui<bool>(view, [&] {
            EXPECT_EQ(dlg->cursor().shape(), Qt::ArrowCursor);
            EXPECT_TRUE(dlg->Box(kOptRunAsService)->isChecked());
            EXPECT_TRUE(dlg->Box(kOptRunAsService)->isEnabled());
            EXPECT_FALSE(dlg->Box(kOptAutoRun)->isChecked());  // a service-run account has no autostart
            EXPECT_FALSE(dlg->Box(kOptAutoRun)->isEnabled());
            EXPECT_TRUE(Child<QPushButton>(dlg, kOptOk)->isEnabled());
            EXPECT_EQ(dlg->ServiceOutcome()->text(), "the service was installed");
            EXPECT_TRUE(dlg->ServiceOutcome()->isVisibleTo(dlg));
            EXPECT_EQ(dlg->RootCommand()->text(), "sudo /opt/x/RavelService -install");
            EXPECT_TRUE(dlg->RootCommand()->isVisibleTo(dlg));
            EXPECT_TRUE(dlg->RootCommand()->isReadOnly());
            Child<QPushButton>(dlg, kOptCancel)->click();
            return true;
        });
        dialog.join();
        options.check.Gone();
    });
    EXPECT_EQ(result.load(), kDialogCancel);
    EXPECT_TRUE(options.stores.empty()) << "Cancel stores nothing";
    ASSERT_EQ(options.toggles.size(), 1U);
    // The click asked to turn the service on, not yet confirmed.
    EXPECT_EQ(options.toggles[0], std::make_pair(true, false));
    EXPECT_EQ(options.check.Late(), 0);
}

TEST(DialogsTest, AToggleThatNeedsConfirmationAsksAndGoesOnOnlyOnYes) {
    App();
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        FakeHost host;
        CMainWindowView view(host.Link(), Quick());
        FakeOptions options;
        // The first answer asks for confirmation with the question text. The second, given only
        // when the toggle is asked again after Yes, finishes with an outcome text.
        ToggleStartResult ask{ToggleStart::NeedsConfirmation, {}, {"bob"}, "Remove the service for bob too?"};
        ToggleStartResult done{ToggleStart::Finished, {}, {}, {}};
        done.outcome.text = "the service was removed";
        options.script = {ask, done};
        std::jthread dialog;
        WithGuiLoop(view, [&] {
            dialog = std::jthread([&] { (void)view.RunOptionsDialog(options); });
            COptionsDlg* dlg = WaitOpen<COptionsDlg>(view);
            ASSERT_NE(dlg, nullptr);
            OnGui<bool>(view, [&] {
                dlg->Box(kOptRunAsService)->setChecked(true);  // as opened for a listed account
                // The box is checked before the click, so the click asks to turn the service off:
                // on is false.
                dlg->Box(kOptRunAsService)->click();
                EXPECT_TRUE(dlg->Box(kOptRunAsService)->isChecked()) << "unchanged until confirmed";
                QMessageBox* question = dlg->Question();
                EXPECT_NE(question, nullptr);
                if (question != nullptr) {
                    EXPECT_EQ(question->text(), "Remove the service for bob too?");
                    EXPECT_EQ(question->button(QMessageBox::Yes)->text(), "Go on");
                    EXPECT_EQ(question->button(QMessageBox::No)->text(), "Keep it");
                    EXPECT_TRUE(question->isVisible());
                    // Yes asks the toggle again with confirmed set, gets the Finished answer,
                    // unchecks the box and shows the outcome. No asks nothing more and leaves the
                    // box checked.
                    question->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
                }
                EXPECT_EQ(dlg->Box(kOptRunAsService)->isChecked(), !yes);
                EXPECT_EQ(dlg->ServiceOutcome()->text(), yes ? "the service was removed" : "");
                // reject ends the dialog. The Run thread's jthread is joined when it goes out of
                // scope at the end of this pass.
                dlg->reject();
                return true;
            });
        });
        const std::vector<std::pair<bool, bool>> expected =
            yes ? std::vector<std::pair<bool, bool>>{{false, false}, {false, true}}
                : std::vector<std::pair<bool, bool>>{{false, false}};
        EXPECT_EQ(options.toggles, expected);
    }
}

// ---- the change of password ----

TEST(DialogsTest, ChangePasswordKeepsAMismatchOpenAndClosesWithOkOnceTheChangeEnded) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    FakePasswd passwd;
    std::atomic<int> result{-1};
    std::jthread dialog;
    WithGuiLoop(view, [&] {
        dialog = std::jthread([&] { result = view.RunChangePasswordDialog(passwd); });
        CPasswdDlg* dlg = WaitOpen<CPasswdDlg>(view);
        ASSERT_NE(dlg, nullptr);
        OnGui<bool>(view, [&] {
            EXPECT_EQ(dlg->objectName(), "200");
            EXPECT_EQ(dlg->windowTitle(), "Password");
            // Each field must hide its text, carry its label as its accessible name and be the Tab
            // stop after the one before it.
            const std::pair<uint32_t, const char*> fields[] = {
                {kPasswdOld, "Old:"}, {kPasswdNew, "New:"}, {kPasswdConfirm, "Again:"}};
            QWidget* previous = nullptr;
            for (const auto& [id, label] : fields) {
                QLineEdit* edit = Child<QLineEdit>(dlg, id);
                EXPECT_EQ(edit, dlg->Field(id));
                EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << id;
                EXPECT_EQ(edit->accessibleName(), label);
                if (previous != nullptr) {
                    EXPECT_EQ(NextTabStop(previous), edit) << id;
                }
                previous = edit;
            }
            EXPECT_EQ(Child<QPushButton>(dlg, kPasswdOk)->text(), "&OK");
            // The accessible name leaves out the & that marks the mnemonic in the button text.
            EXPECT_EQ(Child<QPushButton>(dlg, kPasswdOk)->accessibleName(), "OK");
            EXPECT_EQ(Child<QPushButton>(dlg, kPasswdCancel)->text(), "&Cancel");
            EXPECT_EQ(NextTabStop(dlg->Field(kPasswdConfirm)), Child<QPushButton>(dlg, kPasswdOk));

            // New and confirmation differ: Submit answers "no match", the dialog stays open, shows
            // the message and does not wait.
            dlg->Field(kPasswdOld)->setText("old-1");
            dlg->Field(kPasswdNew)->setText("new-2");
            dlg->Field(kPasswdConfirm)->setText("new-3");
            Child<QPushButton>(dlg, kPasswdOk)->click();
            EXPECT_TRUE(dlg->isVisible());
            EXPECT_EQ(dlg->Message()->text(), "no match");
            EXPECT_TRUE(dlg->Message()->isVisibleTo(dlg));
            EXPECT_FALSE(dlg->Waiting());

            // With matching entries Submit starts the change. The dialog hides the message, shows
            // a busy cursor and disables every field and both buttons, Cancel included.
            dlg->Field(kPasswdConfirm)->setText("new-2");
            Child<QPushButton>(dlg, kPasswdOk)->click();
            EXPECT_TRUE(dlg->Waiting());
            EXPECT_FALSE(dlg->Message()->isVisibleTo(dlg));
            EXPECT_EQ(dlg->cursor().shape(), Qt::BusyCursor);
            for (const uint32_t id : {kPasswdOld, kPasswdNew, kPasswdConfirm, kPasswdOk, kPasswdCancel}) {
                EXPECT_FALSE(dlg->findChild<QWidget*>(QString::number(id))->isEnabled()) << id;
            }
            return true;
        });
        // The change runs for a while: the dialog stays open and busy.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(result.load(), -1);
        EXPECT_TRUE(OnGui<bool>(view, [&] { return dlg->Waiting() && dlg->isVisible(); }));
        // Once Busy reads false the dialog ends its wait and closes with OK. The join waits for
        // the Run call to return.
        passwd.busy = false;  // the change ended
        dialog.join();
        passwd.check.Gone();
    });
    EXPECT_EQ(result.load(), kDialogOk);
    // Both attempts reach the logic in order, the refused one included.
    const std::vector<std::string> expected = {"old-1|new-2|new-3", "old-1|new-2|new-2"};
    EXPECT_EQ(passwd.submits, expected);
    EXPECT_EQ(passwd.check.Late(), 0);
}

// ---- the end of the GUI loop ----

// Each dialog, open when the GUI loop ends: the wait ends with Cancel, and what the window does afterwards
// (a click, a late notice) never reaches the logic.
TEST(DialogsTest, TheEndOfTheGuiLoopCancelsAnOpenDialogAndLaterAnswersAreIgnored) {
    App();
    enum class Which { Log, Options, Passwd };
    for (const Which which : {Which::Log, Which::Options, Which::Passwd}) {
        SCOPED_TRACE(static_cast<int>(which));
        FakeHost host;
        CMainWindowView view(host.Link(), Quick());
        FakeLog log;
        FakeOptions options;
        // A Started answer leaves a toggle running, with a notice registered, when the options box
        // is clicked.
        options.script = {{ToggleStart::Started, {}, {}, {}}};
        FakePasswd passwd;
        std::atomic<int> result{-1};
        // A QPointer turns null if the window is deleted, so the late clicks below only touch a
        // window that still exists.
        QPointer<QDialog> left;
        std::function<void()> notice;  // a copy the toggle's thread took while the dialog was open
        std::jthread dialog;
        WithGuiLoop(view, [&] {
            dialog = std::jthread([&] {
                switch (which) {
                    case Which::Log:
                        result = view.RunLogDialog(log);
                        break;
                    case Which::Options:
                        result = view.RunOptionsDialog(options);
                        break;
                    case Which::Passwd:
                        result = view.RunChangePasswordDialog(passwd);
                        break;
                }
                // The logic goes as soon as the wait is over.
                log.check.Gone();
                options.check.Gone();
                passwd.check.Gone();
            });
            QDialog* open = WaitOpen<QDialog>(view);
            ASSERT_NE(open, nullptr);
            OnGui<bool>(view, [&] {
                left = open;
                if (which == Which::Options) {
                    qobject_cast<COptionsDlg*>(open)->Box(kOptRunAsService)->click();  // a toggle runs
                }
                return true;
            });
            // A copy of the notice, taken while the dialog is open, stands for one the toggle's
            // thread already holds; it is called after the end as a late notice.
            notice = options.Notice();
        });  // the GUI loop ends here with the dialog open
        // RunGuiLoop has returned with the dialog still open, and the Run call must end with
        // Cancel.
        dialog.join();
        EXPECT_EQ(result.load(), kDialogCancel);
        // Late events on the GUI thread: a click on the left-over window, the toggle's outcome.
        if (left) {
            // Every button of the left-over window is clicked; none of these clicks may reach a
            // fake.
            for (QPushButton* button : left->findChildren<QPushButton*>()) {
                button->click();
            }
        }
        // Finish calls any notice still registered, then the kept copy runs. processEvents
        // delivers anything they queued to the GUI thread before the late calls are counted.
        std::thread([&] {
            options.Finish({});
            if (notice) {
                notice();
            }
        }).join();
        QCoreApplication::processEvents();
        EXPECT_EQ(log.check.Late() + options.check.Late() + passwd.check.Late(), 0);
        // Ending the dialog must also clear its notice from the options logic.
        EXPECT_FALSE(options.HasNotice());
    }
}

TEST(DialogsTest, ADialogAskedForAfterTheEndReturnsCancelAtOnce) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    FakeLog log;
    FakePasswd passwd;
    FakeOptions options;
    // The loop is told to end before it ever runs. Each Run call must then return Cancel at once
    // instead of waiting for a window.
    std::jthread([&] {
        view.QuitGuiLoop();
        EXPECT_EQ(view.RunLogDialog(log), kDialogCancel);
        EXPECT_EQ(view.RunChangePasswordDialog(passwd), kDialogCancel);
        EXPECT_EQ(view.RunOptionsDialog(options), kDialogCancel);
    }).join();
    // The loop, asked to end before it started, returns 0 instead of blocking.
    EXPECT_EQ(view.RunGuiLoop(), 0);
}

}  // namespace
}  // namespace ravel::window
