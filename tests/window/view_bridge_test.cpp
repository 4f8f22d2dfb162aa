// The view's bridge between the controller's thread and the GUI thread: order, coalescing, reads answered
// by the GUI thread (or the last values after the limit), dialogs that do not hold other calls, and the
// end of the GUI loop releasing everybody.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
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

TEST(ViewBridgeTest, StateCallsCoalesceAndEverythingRunsInOrder) {
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    // The controller draws while the GUI thread is not yet looping: nothing is drawn meanwhile.
    std::jthread([&view] {
        for (int i = 0; i < 300; ++i) {
            view.SetStatusLines("user", "status " + std::to_string(i), "192.0.2." + std::to_string(i % 250));
            view.SetTitle("title " + std::to_string(i));
        }
        view.SetControlText(kCmdLogin, "first");
        view.ShowPanel(Panel::Account);
        view.SetControlText(kCmdLogin, "second");
        view.ShowPanel(Panel::Login);
        view.SetLoginFields({"bob", "secret", true});
    }).join();

    LoginFields read;
    std::jthread controller([&] {
        read = view.GetLoginFields();  // runs after everything posted before it
        view.QuitGuiLoop();
    });
    EXPECT_EQ(view.RunGuiLoop(), 0);
    controller.join();

    CMainWindow* w = view.Window();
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
    App();
    FakeHost host;
    CMainWindowView view(host.Link(), Quick());
    std::jthread([&view] {
        view.SetControlText(kCtlMessageBoxOk, "好的");
        view.MessageBox("saved");
    }).join();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::SpinUntil([&] {
        box = view.Window()->findChild<QMessageBox*>();
        return box != nullptr && box->isVisible();
    }));
    EXPECT_EQ(box->text(), "saved");
    EXPECT_EQ(box->button(QMessageBox::Ok)->text(), "好的");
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
        view.Bridge().Post(0, [&view] {
            view.Window()->UserCombo()->setEditText("carol");
            qobject_cast<QLineEdit*>(view.Window()->Control(1013))->setText("typed");
            qobject_cast<QCheckBox*>(view.Window()->Control(kCmdAllDomains))->setChecked(true);
        });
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
        const LoginFields fields = view.GetLoginFields();
        const auto waited = Clock::now() - start;
        EXPECT_EQ(fields.userName, "dave");
        EXPECT_EQ(fields.password, "pw");
        EXPECT_GE(waited, 140ms);
        EXPECT_LT(waited, 1500ms);
        EXPECT_EQ(view.GetDomainTree().groups.size(), 1U);
        EXPECT_TRUE(view.GetAllDomains());

        view.QuitGuiLoop();
        const auto after = Clock::now();
        EXPECT_EQ(view.GetLoginFields().userName, "dave");
        EXPECT_EQ(view.RunDialog(DialogKind::About), 0);
        EXPECT_FALSE(view.AddTrayIcon());
        view.SetTitle("after the end");
        EXPECT_LT(Clock::now() - after, 100ms) << "calls after the end must return at once";
    }).join();
    EXPECT_EQ(view.RunGuiLoop(), 0) << "a loop asked to end before it ran returns at once";
    QCoreApplication::processEvents();
    EXPECT_NE(view.Window()->windowTitle(), "after the end");
}

TEST(ViewBridgeTest, AboutBoxRunsWhileOtherCallsFlowAndTheEndCancelsIt) {
    App();
    struct Case {
        bool accept;  // else the GUI loop ends while the box is open
        int result;
    };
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
            std::jthread dialog([&] { result = view.RunDialog(DialogKind::About); });
            // The box is open (its thread waits); drawing and reads go on.
            bool open = false;
            for (int i = 0; i < 200 && !open; ++i) {
                open = view.Bridge().Read<bool>([&] { return view.OpenDialog() != nullptr; }, 2000ms, false);
                if (!open) {
                    std::this_thread::sleep_for(5ms);
                }
            }
            EXPECT_TRUE(open);
            view.SetStatusLines("u", "while the box is open", "a");
            const bool drawn = view.Bridge().Read<bool>(
                [&] { return LabelText(view.Window(), 1021) == "while the box is open"; }, 2000ms, false);
            flowed = drawn;
            EXPECT_EQ(result.load(), -1) << "the dialog returned before it was answered";
            if (c.accept) {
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
                dialog.join();
            }
            view.QuitGuiLoop();
        });
        view.RunGuiLoop();
        controller.join();
        EXPECT_TRUE(flowed.load());
        EXPECT_EQ(result.load(), c.result);
    }
}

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
