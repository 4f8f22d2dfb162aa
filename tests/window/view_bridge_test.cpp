// The view's bridge between the controller's thread and the GUI thread: order, coalescing, reads answered
// by the GUI thread (or the last values after the limit), dialogs that do not hold other calls, the end
// of the GUI loop releasing everybody, and a hidden window's state waiting for its show.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include "client/window/about_dlg.h"
#include "client/window/main_window.h"
#include "client/window/trans_label.h"
#include "client/window/window_view.h"
#include "tests/window/window_test_support.h"

namespace ravel::window {
namespace {

using namespace std::chrono_literals;
using test::App;
using test::FakeHost;
using Clock = std::chrono::steady_clock;

CMainWindowView::Options Quick(std::chrono::milliseconds readLimit = 2000ms) {
    return {.readLimit = readLimit, .watchTrayHost = false};
}

QString LabelText(CMainWindow* w, uint32_t id) {
    return qobject_cast<QLabel*>(w->Control(id))->text();
}

// Three hundred status and title updates are queued before any GUI loop runs. The checks below
// require only the last of each to be drawn, with one status draw in all, while the text and panel
// calls mixed among them keep their order.
TEST(ViewBridgeTest, StateCallsCoalesceAndEverythingRunsInOrder) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    // The controller draws while the GUI thread is not yet looping: nothing is drawn meanwhile.
    std::jthread([&view] {
        // Each pass changes all three status lines and the title. A bridge that drew every call
        // would count 300 status draws instead of the single one expected below.
        for (int i = 0; i < 300; ++i) {
            view.SetStatusLines("user", "status " + std::to_string(i), "192.0.2." + std::to_string(i % 250));
            view.SetTitle("title " + std::to_string(i));
        }
        // Text and panel are set twice, one after the other. If these calls were merged with each
        // other or reordered, the final button text or the final panel would not come from the
        // second pair.
        view.SetControlText(kCmdLogin, "first");
        view.ShowPanel(Panel::Account);
        view.SetControlText(kCmdLogin, "second");
        view.ShowPanel(Panel::Login);
        view.SetLoginFields({"bob", "secret", true});
    }).join();

    LoginFields read;
    // The read blocks until the GUI thread answers it. That answer comes after everything queued
    // above, so the read sees the fields from the last SetLoginFields.
    std::jthread controller([&] {
        read = view.GetLoginFields();  // runs after everything posted before it
        view.QuitGuiLoop();
    });
    // RunGuiLoop runs on this thread and returns only after the controller's QuitGuiLoop. The
    // controller is joined after the loop, so its read has finished before the checks run.
    EXPECT_EQ(view.RunGuiLoop(), 0);
    controller.join();

    CMainWindow* w = view.Window();
    // One draw means all 300 SetStatusLines calls were merged into the last one.
    EXPECT_EQ(w->StatusDraws(), 1) << "state calls must coalesce";
    EXPECT_EQ(LabelText(w, 1021), "status 299");
    EXPECT_EQ(w->windowTitle(), "title 299");
    EXPECT_EQ(qobject_cast<QPushButton*>(w->Control(kCmdLogin))->text(), "second");
    EXPECT_EQ(w->CurrentPanel(), Panel::Login);
    EXPECT_EQ(read.userName, "bob");
    EXPECT_EQ(read.password, "secret");
    EXPECT_TRUE(read.rememberPassword);
}

// A message box shows the controller's text with the OK caption the controller gave (the program's language,
// not the toolkit's).
TEST(ViewBridgeTest, AMessageBoxShowsItsTextWithTheControllersOkCaption) {
    // The caption is set before MessageBox so that the box uses it. The controller thread is
    // joined before any events run here, so MessageBox returns to the controller before the GUI
    // thread has handled the call.
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    std::jthread([&view] {
        view.SetControlText(kCtlMessageBoxOk, "好的");
        view.MessageBox("saved");
    }).join();
    QMessageBox* box = nullptr;
    // No GUI loop runs, so SpinUntil pumps Qt's events until the queued calls have run and the box
    // is visible, not merely created.
    ASSERT_TRUE(test::SpinUntil([&] {
        box = view.Window()->findChild<QMessageBox*>();
        return box != nullptr && box->isVisible();
    }));
    EXPECT_EQ(box->text(), "saved");
    EXPECT_EQ(box->button(QMessageBox::Ok)->text(), "好的");
    // Clicks OK so the box is closed before the view is destroyed.
    box->button(QMessageBox::Ok)->click();
}

TEST(ViewBridgeTest, FieldReadsAreAnsweredByTheGuiThread) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    view.SetLoginFields({"alice", "old", false});
    view.SetAllDomains(false);
    LoginFields fields;
    bool all = false;
    std::jthread controller([&] {
        // Wait until the GUI thread drew the fields, let the "user" type, then read.
        (void)view.GetLoginFields();
        // Edits the widgets on the GUI thread, as a user typing would. The reads after it are
        // queued behind it, so they see the edited widgets rather than the values given to
        // SetLoginFields.
        view.Bridge().Post(0, [&view] {
            view.Window()->UserCombo()->setEditText("carol");
            qobject_cast<QLineEdit*>(view.Window()->Control(1013))->setText("typed");
            qobject_cast<QCheckBox*>(view.Window()->Control(kCmdAllDomains))->setChecked(true);
        });
        // If reads were answered from the last set values instead of the widgets, this would
        // return alice and old.
        fields = view.GetLoginFields();
        all = view.GetAllDomains();
        view.QuitGuiLoop();
    });
    view.RunGuiLoop();
    controller.join();
    EXPECT_EQ(fields.userName, "carol");
    EXPECT_EQ(fields.password, "typed");
    EXPECT_TRUE(all);
}

TEST(ViewBridgeTest, UnansweredReadsGiveTheLastValuesAfterTheLimitAndEndedOnesAtOnce) {
    App();
    FakeHost host;
    // A 150 ms limit keeps the wait short. The checks below accept anywhere from 140 ms to 1500 ms
    // for it.
    CMainWindowView view(host.Link(), Quick(150ms));
    DomainTreeModel model;
    model.groups.push_back({"example.invalid",
                            "example.invalid    [ a  --  b ]",
                            {{"www", "example.invalid", "192.0.2.1", true, false}}});
    // No GUI loop runs: the reads wait out their limit.
    std::jthread([&] {
        view.SetLoginFields({"dave", "pw", true});
        view.SetDomainTree(model);
        view.SetAllDomains(true);
        const auto start = Clock::now();
        // No GUI thread answers, so this waits out the whole limit and then returns the fields
        // last given to SetLoginFields.
        const LoginFields fields = view.GetLoginFields();
        const auto waited = Clock::now() - start;
        EXPECT_EQ(fields.userName, "dave");
        EXPECT_EQ(fields.password, "pw");
        EXPECT_GE(waited, 140ms);
        EXPECT_LT(waited, 1500ms);
        // These reads also fall back to the last set values: one group and the all-domains box on.
        EXPECT_EQ(view.GetDomainTree().groups.size(), 1U);
        EXPECT_TRUE(view.GetAllDomains());

        // Quitting before the loop has ever run ends the bridge. Afterwards a read gives the last
        // values, RunDialog gives 0 and AddTrayIcon gives false. Each call must return within 100
        // ms.
        view.QuitGuiLoop();
        const auto after = Clock::now();
        EXPECT_EQ(view.GetLoginFields().userName, "dave");
        EXPECT_EQ(view.RunDialog(DialogKind::About), 0);
        EXPECT_FALSE(view.AddTrayIcon());
        view.SetTitle("after the end");
        EXPECT_LT(Clock::now() - after, 100ms) << "calls after the end must return at once";
    }).join();
    EXPECT_EQ(view.RunGuiLoop(), 0) << "a loop asked to end before it ran returns at once";
    // Runs anything that was queued, so the title check below would catch a set made after the
    // end.
    QCoreApplication::processEvents();
    EXPECT_NE(view.Window()->windowTitle(), "after the end");
}

TEST(ViewBridgeTest, AboutBoxRunsWhileOtherCallsFlowAndTheEndCancelsIt) {
    App();
    struct Case {
        bool accept;  // else the GUI loop ends while the box is open
        int result;
    };
    // Two passes. In the first the box is accepted and RunDialog returns QDialog::Accepted; in the
    // second the loop ends with the box still open and RunDialog returns 0.
    for (const Case c : {Case{true, QDialog::Accepted}, Case{false, 0}}) {
        SCOPED_TRACE(c.accept ? "accepted" : "cancelled by the end");
        FakeHost host;
        CMainWindowView view(host.Link(), Quick());
        std::atomic<int> result{-1};
        std::atomic<bool> flowed{false};
        std::jthread controller([&] {
            view.SetControlText(kCtlAboutVersion, "Client ver4.2.4");
            view.SetControlText(kCmdAboutLink, "http://example.invalid/");
            view.SetControlText(kCtlMessageBoxOk, "好的");
            // RunDialog blocks its caller until the box closes, so it gets its own thread. result
            // stays -1 until the call returns.
            std::jthread dialog([&] { result = view.RunDialog(DialogKind::About); });
            // The box is open (its thread waits); drawing and reads go on.
            bool open = false;
            // Polls up to 200 times, 5 ms apart, through reads on the GUI thread, because the box
            // exists only once the GUI thread has handled the RunDialog call.
            for (int i = 0; i < 200 && !open; ++i) {
                open = view.Bridge().Read<bool>([&] { return view.OpenDialog() != nullptr; }, 2000ms, false);
                if (!open) {
                    std::this_thread::sleep_for(5ms);
                }
            }
            EXPECT_TRUE(open);
            view.SetStatusLines("u", "while the box is open", "a");
            // A status update sent while the box is open must reach the label. Checking the label
            // on the GUI thread shows that the open box does not hold up the queue.
            const bool drawn = view.Bridge().Read<bool>(
                [&] { return LabelText(view.Window(), 1021) == "while the box is open"; }, 2000ms, false);
            flowed = drawn;
            EXPECT_EQ(result.load(), -1) << "the dialog returned before it was answered";
            if (c.accept) {
                // Reads the link and the OK caption and accepts the box in one GUI-thread call, so
                // nothing else runs between the check and the accept. An empty string means no
                // about box or no button box was found.
                const QString shown = view.Bridge().Read<QString>(
                    [&] {
                        auto* about = qobject_cast<CAboutDlg*>(view.OpenDialog());
                        const auto* buttons =
                            about != nullptr ? about->findChild<QDialogButtonBox*>() : nullptr;
                        const QString text =
                            buttons != nullptr
                                ? about->Link()->text() + "|" + buttons->button(QDialogButtonBox::Ok)->text()
                                : QString();
                        if (about != nullptr) {
                            about->accept();
                        }
                        return text;
                    },
                    2000ms, QString());
                EXPECT_EQ(shown, "http://example.invalid/|好的");
                // Joining here ensures RunDialog has returned Accepted before the loop is asked to
                // end.
                dialog.join();
            }
            // In the cancel pass this ends the loop while the box is still open. The dialog thread
            // is joined when the lambda's scope ends.
            view.QuitGuiLoop();
        });
        view.RunGuiLoop();
        controller.join();
        EXPECT_TRUE(flowed.load());
        EXPECT_EQ(result.load(), c.result);
    }
}

// Notes what the window looks like when Qt shows it.
class ShowSpy : public QObject {
  public:
    // Records the status draw count and the current panel at the moment the window gets its Show
    // event. A test can then tell whether the state was drawn before the window became visible.
    explicit ShowSpy(CMainWindow* window) : window_(window) { window->installEventFilter(this); }
    int draws = -1;  // StatusDraws at the show
    Panel panel = Panel::Login;

  protected:
    // Returns false so the Show event still reaches the window. Events for other objects are
    // ignored.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Show) {
            draws = window_->StatusDraws();
            panel = window_->CurrentPanel();
        }
        return false;
    }

  private:
    CMainWindow* window_;
};

TEST(ViewBridgeTest, AHiddenWindowsStateWaitsWithoutAWakeUpAndEveryShowDrawsItFirst) {
    App();
    struct Case {
        const char* way;
        std::function<void(CMainWindowView&)> show;
    };
    // Three ways to show a hidden window. Each is expected to draw the waiting state once, before
    // the Show event arrives.
    const Case cases[] = {
        {"tray click", [](CMainWindowView& v) { v.TrayClicked(false); }},
        {"the tray menu's show item",
         [](CMainWindowView& v) {
             // Triggers each tray action whose data is the show command's id.
             for (QAction* item : v.TrayMenu()->actions()) {
                 if (item->data().toUInt() == kCmdTrayShow) {
                     item->trigger();
                 }
             }
         }},
        {"the controller's show",
         [](CMainWindowView& v) {
             v.Show();
             // Runs the events so the controller's show takes effect before the checks.
             QCoreApplication::processEvents();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        FakeHost host;
        CMainWindowView view(host.Link(), Quick());
        CMainWindow* w = view.Window();
        w->SetTrayPresent(true);
        view.SetTrayMenu({{kCmdTrayShow, "Show", "", {}}});
        QCoreApplication::processEvents();
        ASSERT_NE(view.TrayMenu(), nullptr) << "the tray menu is drawn while the window is hidden";

        view.MoveOffScreen();  // started with credentials: the first show centres
        QCoreApplication::processEvents();
        // The last status line is wider than the window: it grows at its show.
        const std::string wide(120, 'w');
        // Three status updates while the window is hidden; only the last one should be drawn at
        // the show.
        for (int i = 0; i < 3; ++i) {
            view.SetStatusLines("user", "status " + std::to_string(i), wide);
        }
        view.ShowPanel(Panel::Account);
        QCoreApplication::processEvents();  // would run a wake-up of the GUI thread
        EXPECT_EQ(w->StatusDraws(), 0) << "a hidden window's state woke the GUI thread";
        EXPECT_EQ(w->CurrentPanel(), Panel::Login);
        // The width before the show, used to check that the wide status line makes the window
        // grow.
        const int width = w->width();

        const ShowSpy spy(w);
        c.show(view);
        ASSERT_TRUE(w->isVisible());
        EXPECT_EQ(spy.draws, 1) << "the latest state is drawn once, before the window shows";
        EXPECT_EQ(spy.panel, Panel::Account);
        EXPECT_EQ(LabelText(w, 1021), "status 2");
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_GT(w->width(), width);
        // Centring uses the grown width. For example, an area 1000 wide and a window 400 wide give
        // a left edge at area.x() + 300.
        EXPECT_EQ(w->x(), area.x() + (area.width() - w->width()) / 2)
            << "centred with the size it shows with";

        // Shown, a state call is drawn at once; hidden to the tray again, it waits for the next wake-up.
        view.SetStatusLines("user", "shown", "192.0.2.1");
        QCoreApplication::processEvents();
        EXPECT_EQ(LabelText(w, 1021), "shown");
        // Closing only hides the window, because the test application does not quit when its last
        // window closes.
        w->close();
        ASSERT_FALSE(w->isVisible());
        view.SetStatusLines("user", "hidden again", "192.0.2.1");
        QCoreApplication::processEvents();
        EXPECT_EQ(LabelText(w, 1021), "shown");
        // An empty Post is the wake-up. The status call queued before it runs first.
        view.Bridge().Post(0, [] {});
        QCoreApplication::processEvents();
        EXPECT_EQ(LabelText(w, 1021), "hidden again") << "a wake-up runs what waited, in order";
    }
}

// For each call made while the window is hidden in the tray, checks whether that call wakes the
// GUI thread and that the window stays hidden. Waking shows up as the waiting status being drawn
// once.
TEST(ViewBridgeTest, WhatTheTrayOrOtherProgramsSeeStillWakesAHiddenWindow) {
    App();
    const std::vector<MenuItem> menu = {{kCmdTrayShow, "Show", "", {}}};
    struct Case {
        const char* call;
        std::function<void(CMainWindowView&)> make;
        bool wakes;  // and takes the waiting status along
    };
    const Case cases[] = {
        {"title", [](CMainWindowView& v) { v.SetTitle("title"); }, true},
        {"tray tooltip", [](CMainWindowView& v) { v.SetTrayToolTip("title", "status"); }, true},
        {"another tray menu",
         [](CMainWindowView& v) {
             v.SetTrayMenu({{kCmdTrayLog, "Log", "", {}}});
         },
         true},
        {"the same tray menu", [&menu](CMainWindowView& v) { v.SetTrayMenu(menu); }, false},
        {"the all-domains box", [](CMainWindowView& v) { v.SetAllDomains(true); }, false},
        {"busy", [](CMainWindowView& v) { v.SetBusy(true); }, false},
        {"a control's text", [](CMainWindowView& v) { v.SetControlText(kCmdLogin, "login"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        FakeHost host;
        CMainWindowView view(host.Link(), Quick());
        view.Window()->SetTrayPresent(true);
        view.SetTrayMenu(menu);
        QCoreApplication::processEvents();
        // This status call waits; whether it gets drawn depends only on the call made after it.
        view.SetStatusLines("user", "waiting", "192.0.2.1");
        c.make(view);
        QCoreApplication::processEvents();
        EXPECT_EQ(view.Window()->StatusDraws(), c.wakes ? 1 : 0);
        EXPECT_FALSE(view.Window()->isVisible());
    }
}

// RunDialog for Options returns 0 and shows nothing, even though a GUI loop is running to answer
// it.
TEST(ViewBridgeTest, OtherDialogsAreNotShownHereAndReturnAtOnce) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    std::jthread controller([&] {
        EXPECT_EQ(view.RunDialog(DialogKind::Options), 0);
        view.QuitGuiLoop();
    });
    view.RunGuiLoop();
}

}  // namespace
}  // namespace ravel::window
