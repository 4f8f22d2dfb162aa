// The main window's rules on the GUI thread: Enter and Escape, close and minimise, the title, the user
// combo's clear entry, busy presses, Tab and accessible names, texts that fit, the link label, the menus,
// the first tray click's centring, the skin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "client/window/about_dlg.h"
#include "client/window/main_window.h"
#include "client/window/skin.h"
#include "client/window/trans_label.h"
#include "client/window/tree_list.h"
#include "client/window/window_view.h"
#include "tests/window/window_test_support.h"

namespace ravel::window {
namespace {

using test::App;
using test::FakeHost;
using test::Post;
using test::SpinUntil;

// The controller's texts, long ones among them.
void SetTexts(CMainWindow& w) {
    // The ids with the texts the controller would send. The longer texts let the fit tests below
    // check that controls grow to hold them.
    const std::pair<uint32_t, const char*> texts[] = {
        {1000, "重新登录"},
        {1003, "退出"},
        {1004, "刷新"},
        {1005, "保存"},
        {1006, "选项"},
        {1007, "日志"},
        {1008, "关于"},
        {1010, "全部使用动态解析"},
        {1014, "记住密码"},
        {1015, "登录"},
        {1016, "免费注册帐号"},
        {1018, "域名解析列表"},
        {1044, "请输入您的用户名和密码："},
        {1045, "用户名："},
        {1046, "密  码："},
        {1072, "当前用户: "},
        {1073, "公网IP: "},
        {1075, "网络状态:"},
        {1077, "升级为专业版，享受更多服务"},
    };
    for (const auto& [id, text] : texts) {
        w.SetControlText(id, QString::fromUtf8(text));
    }
    w.SetStatusLines("someone@example", QString::fromUtf8("连接正常"), "192.0.2.10");
}

// Each test gets a fresh host and window. App() comes first so that an application object exists
// before any widget is made.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        window = std::make_unique<CMainWindow>(host.Link());
        SetTexts(*window);
    }
    // Key clicks and focus checks need an active window, so this waits until the window manager
    // reports it active.
    void ShowActive() {
        window->SetTrayPresent(true);
        window->ShowWindow();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // Gives null when the control with this id is not a push button.
    QPushButton* Button(uint32_t id) const { return qobject_cast<QPushButton*>(window->Control(id)); }

    // Declared before the window, so it is destroyed after it. The window keeps a link to this
    // host's struct.
    FakeHost host;
    std::unique_ptr<CMainWindow> window;
};

TEST_F(MainWindowTest, EnterLogsInFromTheLoginPanelOnlyAndEscapeDoesNothing) {
    ShowActive();
    struct Case {
        Panel panel;
        int key;
        bool busy;
        std::vector<uint32_t> posted;
    };
    // Return and Enter post a login only from the login panel while not busy. Escape never posts
    // and must never close the window.
    const Case cases[] = {
        {Panel::Login, Qt::Key_Return, false, {kCmdLogin}}, {Panel::Login, Qt::Key_Enter, false, {kCmdLogin}},
        {Panel::Login, Qt::Key_Return, true, {}},     // a login runs already
        {Panel::Account, Qt::Key_Return, false, {}},  // the account panel has no login
        {Panel::Login, Qt::Key_Escape, false, {}},          {Panel::Account, Qt::Key_Escape, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "panel " << int(c.panel) << " key " << c.key << " busy " << c.busy);
        host.Clear();
        window->ShowPanel(c.panel);
        window->SetBusy(c.busy);
        // On the login panel the key goes to the password field (1013), and on the account panel
        // to the refresh button. The key therefore arrives at an ordinary control, not at the
        // dialog itself.
        QWidget* target = c.panel == Panel::Login ? window->Control(1013) : window->Control(kCmdRefresh);
        target->setFocus();
        QTest::keyClick(target, Qt::Key(c.key));
        // Lets any queued posts arrive before the comparison.
        QCoreApplication::processEvents();
        EXPECT_EQ(host.Commands(), c.posted);
        EXPECT_TRUE(window->isVisible()) << "the key closed the window";
        // Resets the busy state so the next case starts idle.
        window->SetBusy(false);
    }
}

TEST_F(MainWindowTest, CloseAndMinimiseHideWithATrayAndIconifyWithout) {
    struct Case {
        bool tray;
        bool close;  // else minimise
        bool visibleAfter;
        bool minimisedAfter;
    };
    // With a tray, both close and minimise hide the window. Without one, both leave it visible and
    // minimised.
    const Case cases[] = {
        {true, true, false, false},
        {true, false, false, false},
        {false, true, true, true},
        {false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tray " << c.tray << " close " << c.close);
        window->SetTrayPresent(c.tray);
        // Restores the window from the previous case's hidden or minimised state.
        window->showNormal();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        if (c.close) {
            window->close();
        } else {
            window->setWindowState(window->windowState() | Qt::WindowMinimized);
        }
        // A hide can arrive later than the call. The wait is capped at 1 s, and the state is
        // checked either way.
        SpinUntil([&] { return window->isVisible() == c.visibleAfter; }, std::chrono::milliseconds(1000));
        EXPECT_EQ(window->isVisible(), c.visibleAfter);
        EXPECT_EQ(window->isMinimized(), c.minimisedAfter);
        EXPECT_TRUE(host.Posts().empty()) << "closing must not end the program";
    }
}

// A hidden window stays hidden through title changes, and a shown one stays shown.
TEST_F(MainWindowTest, TitleChangeKeepsTheVisibility) {
    window->SetTrayPresent(true);
    window->SetTitleText("first");
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    window->SetTitleText("second");
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible()) << "a title change popped a hidden window up";
    EXPECT_EQ(window->windowTitle(), "second");
    window->ShowWindow();
    window->SetTitleText("third");
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainWindowTest, ClearEntryActsOnlyWhenPickedFromTheList) {
    // The clear entry is the last one, at index 2. SetLoginFields then selects the entry at index
    // 1.
    window->SetUserList({"alice", "bob", "clear all"});
    window->SetLoginFields({"bob", "", false});
    CUserCombo* combo = window->UserCombo();
    ASSERT_EQ(combo->currentIndex(), 1);
    // The same post is expected for a choice made by keys and for one picked from the list.
    const Post selected{HostLink::kCommandMessage, kCmdUserCombo, kComboSelected};

    // Arrow keys and the wheel stop short of the clear entry.
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(combo->currentIndex(), 1);
    QTest::keyClick(combo, Qt::Key_End);
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_TRUE(host.Posts().empty());
    // An ordinary entry reached by keys is chosen.
    QTest::keyClick(combo, Qt::Key_Up);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(host.Posts(), std::vector<Post>{selected});
    host.Clear();

    // Picked from the list, it acts.
    window->SetTrayPresent(true);
    window->ShowWindow();
    combo->showPopup();
    ASSERT_TRUE(SpinUntil([&] { return combo->view()->isVisible(); }));
    // Selects row 2 in the open popup and confirms it with Return, the way a user picks it. The
    // name field then reads the entry's own text.
    combo->view()->setCurrentIndex(combo->model()->index(2, 0));
    QTest::keyClick(combo->view(), Qt::Key_Return);
    ASSERT_TRUE(SpinUntil([&] { return !host.Posts().empty(); }));
    EXPECT_EQ(host.Posts(), std::vector<Post>{selected});
    EXPECT_EQ(window->ReadLoginFields().userName, "clear all");

    // Typing is an edit, not a choice.
    host.Clear();
    // Typing in the line edit posts kComboEdited, never kComboSelected.
    QTest::keyClicks(combo->lineEdit(), "x");
    EXPECT_EQ(host.Posts(), (std::vector<Post>{{HostLink::kCommandMessage, kCmdUserCombo, kComboEdited}}));
}

// The controller reads the fields after each edit of the name and writes them back (a saved account's
// password); typing goes on meanwhile. Values written from fields read before the latest typing are
// older than what is shown and are dropped; once the controller has read the latest, its values apply.
TEST_F(MainWindowTest, LoginFieldsWrittenFromAnOlderReadLeaveTheTypedTextAlone) {
    ShowActive();
    CUserCombo* combo = window->UserCombo();
    auto* password = static_cast<QLineEdit*>(window->Control(1013));
    // Worked trace: the fields are read while the name is "ali", then "ce" is typed, so the
    // display shows "alice". A write of "ali" made from that read is older than the display and is
    // dropped.
    QTest::keyClicks(combo->lineEdit(), "ali");
    EXPECT_EQ(window->ReadLoginFields().userName, "ali");
    QTest::keyClicks(combo->lineEdit(), "ce");
    window->SetLoginFields({"ali", "", false});
    EXPECT_EQ(combo->currentText(), "alice") << "a name read before the last keys cut the typed one";

    // This read sees "alice", so a write made from it sets all three fields: name, password and
    // the checkbox.
    EXPECT_EQ(window->ReadLoginFields().userName, "alice");
    window->SetLoginFields({"alice", "Pw-Saved-81", true});
    EXPECT_EQ(password->text(), "Pw-Saved-81") << "written from the latest read: it applies";
    EXPECT_TRUE(static_cast<QCheckBox*>(window->Control(1014))->isChecked());

    // The password typed after the read the write was made from stays, too.
    password->clear();
    (void)window->ReadLoginFields();
    QTest::keyClicks(password, "se");
    window->SetLoginFields({"alice", "", false});
    EXPECT_EQ(password->text(), "se");
    EXPECT_EQ(combo->currentText(), "alice");
}

// While busy, clicks on the four action buttons are swallowed, but kCmdOptions still posts. Once
// idle, all four post in click order.
TEST_F(MainWindowTest, BusyIgnoresFurtherPressesOfTheActionButtons) {
    window->SetBusy(true);
    EXPECT_EQ(window->cursor().shape(), Qt::BusyCursor);
    for (const uint32_t id : {kCmdLogin, kCmdRelogin, kCmdRefresh, kCmdSave}) {
        Button(id)->click();
    }
    Button(kCmdOptions)->click();  // not an action: still goes
    EXPECT_EQ(host.Commands(), std::vector<uint32_t>{kCmdOptions});
    window->SetBusy(false);
    EXPECT_NE(window->cursor().shape(), Qt::BusyCursor);
    host.Clear();
    for (const uint32_t id : {kCmdLogin, kCmdRelogin, kCmdRefresh, kCmdSave}) {
        Button(id)->click();
    }
    EXPECT_EQ(host.Commands(), (std::vector<uint32_t>{kCmdLogin, kCmdRelogin, kCmdRefresh, kCmdSave}));
}

// Whether the keyboard focus is on w or inside it (an editable combo box types into its line edit).
bool HasFocusIn(const QWidget* w) {
    const QWidget* focus = QApplication::focusWidget();
    return focus != nullptr && (focus == w || w->isAncestorOf(focus));
}

// A panel switch puts the keys on the new panel's first field, also while the window is hidden (the field
// has them once it is activated); a redraw of the same panel leaves the focus where the user put it.
TEST_F(MainWindowTest, APanelSwitchFocusesItsFirstFieldAndARedrawLeavesTheFocus) {
    // On show, the login panel's combo holds the focus, and the typed keys go into its line edit.
    ShowActive();
    EXPECT_TRUE(HasFocusIn(window->UserCombo())) << "the login panel at start";
    QTest::keyClicks(QApplication::focusWidget(), "bob");
    EXPECT_EQ(window->UserCombo()->currentText(), "bob");

    window->ShowPanel(Panel::Account);
    EXPECT_TRUE(HasFocusIn(window->Tree()));
    // Focus is moved to the save button, then the same panel is shown again, which must not take
    // the focus back.
    window->Control(kCmdSave)->setFocus();
    window->ShowPanel(Panel::Account);
    EXPECT_TRUE(window->Control(kCmdSave)->hasFocus()) << "a redraw took the focus";

    // The switch happens while the window is hidden. The combo must hold the focus once the window
    // is shown and active again.
    window->HideWindow();
    SpinUntil([&] { return !window->isVisible(); }, std::chrono::milliseconds(1000));
    window->ShowPanel(Panel::Login);
    ShowActive();
    EXPECT_TRUE(HasFocusIn(window->UserCombo())) << "switched while hidden";

    // With the credential fields locked, the focus goes to the login button instead.
    window->SetCredentialsEnabled(false);
    EXPECT_TRUE(window->Control(kCmdLogin)->hasFocus()) << "locked fields";
    window->SetCredentialsEnabled(true);
}

// An address edit ended from the keyboard, with the keys in any of the editor's fields, leaves them in the
// tree (not with the window's first control, a status line), so that the keys go on in the tree.
TEST_F(MainWindowTest, AnAddressEditEndedByKeysLeavesTheKeysInTheTree) {
    ShowActive();
    window->ShowPanel(Panel::Account);
    DomainTreeModel model;
    // One group with one entry. The tree's first child row under the first group is that entry.
    model.groups.push_back({"a.com", "a.com", {{"www", "a.com", "192.0.2.40", true, false}}});
    window->SetDomainTree(model);
    QCoreApplication::processEvents();
    struct Case {
        const char* typed;  // ends in the first field, or in a later one
        Qt::Key end;
    };
    const Case cases[] = {
        {"10", Qt::Key_Return},
        {"198.51.100.99", Qt::Key_Return},
        {"198.51", Qt::Key_Escape},
        {"10.1.2.3", Qt::Key_Tab},  // past the last field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.typed << " key " << c.end);
        CTreeListCtrl* tree = window->Tree();
        tree->setFocus();
        // Row 0 under group row 0 is the entry row, and F2 opens its address editor.
        tree->setCurrentIndex(tree->model()->index(0, 0, tree->model()->index(0, 0)));
        QTest::keyClick(tree, Qt::Key_F2);
        for (const char ch : std::string(c.typed)) {
            // Each key goes to whatever has the focus at that moment, so the keys follow the
            // editor from field to field.
            QTest::keyClick(QApplication::focusWidget(), ch);
        }
        QTest::keyClick(QApplication::focusWidget(), c.end);
        QCoreApplication::processEvents();
        const QWidget* focus = QApplication::focusWidget();
        // Any other focus, such as a status line, would send the next keys somewhere other than
        // the tree.
        EXPECT_EQ(focus, tree) << "the keys went to "
                               << (focus != nullptr ? focus->objectName().toStdString() : "nothing");
    }
}

TEST_F(MainWindowTest, TabReachesEveryControlOfEachPanelAndEachHasAName) {
    ShowActive();
    for (const Panel panel : {Panel::Login, Panel::Account}) {
        SCOPED_TRACE(testing::Message() << "panel " << int(panel));
        window->ShowPanel(panel);
        window->SetControlVisible(kCmdPurchaseLink, true);
        QCoreApplication::processEvents();
        // The all-domains box goes with the tree: never on the login panel.
        EXPECT_EQ(window->Control(kCmdAllDomains)->isVisible(), panel == Panel::Account);
        // The interactive controls shown now.
        std::set<QWidget*> expected;
        for (QWidget* w : window->findChildren<QWidget*>()) {
            // Only controls whose object name parses as an unsigned number, their id, are counted.
            bool ok = false;
            w->objectName().toUInt(&ok);
            if (!ok || !w->isVisible()) {
                continue;
            }
            // Every visible numbered control needs an accessible name, interactive or not.
            EXPECT_FALSE(w->accessibleName().isEmpty()) << "control " << w->objectName().toStdString();
            const bool interactive =
                qobject_cast<QAbstractButton*>(w) != nullptr || qobject_cast<QComboBox*>(w) != nullptr ||
                qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<PLTransLabel*>(w) != nullptr ||
                qobject_cast<QAbstractItemView*>(w) != nullptr;
            if (interactive) {
                expected.insert(w);
            }
        }
        ASSERT_FALSE(expected.empty());
        // Walk with Tab, as the keyboard does.
        std::set<QWidget*> reached;
        // Starts from the options button. The 60 presses are a fixed cap on the walk, so a focus
        // cycle that misses controls still ends.
        window->Control(kCmdOptions)->setFocus();
        for (int step = 0; step < 60; ++step) {
            QWidget* focus = QApplication::focusWidget();
            // Walks up from the focus widget to the nearest expected control. Focus inside a
            // combo's line edit therefore counts for the combo.
            for (QWidget* w = focus; w != nullptr; w = w->parentWidget()) {
                if (expected.count(w) != 0) {
                    reached.insert(w);
                    break;
                }
            }
            // If nothing has the focus, the key goes to the window.
            QTest::keyClick(focus != nullptr ? focus : window.get(), Qt::Key_Tab);
        }
        for (QWidget* w : expected) {
            EXPECT_EQ(reached.count(w), 1U) << "Tab never reaches " << w->objectName().toStdString();
        }
    }
}

TEST_F(MainWindowTest, TextsFitTheirControls) {
    ShowActive();
    for (const Panel panel : {Panel::Login, Panel::Account}) {
        SCOPED_TRACE(testing::Message() << "panel " << int(panel));
        window->ShowPanel(panel);
        window->SetControlVisible(kCmdPurchaseLink, true);
        QCoreApplication::processEvents();
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!w->isVisible() ||
                (qobject_cast<QLabel*>(w) == nullptr && qobject_cast<QAbstractButton*>(w) == nullptr)) {
                continue;
            }
            // A label is held to its full size hint and a button to its minimum size hint. Any
            // visible label or button smaller in width or height has its text cut.
            const QSize hint = qobject_cast<QLabel*>(w) != nullptr ? w->sizeHint() : w->minimumSizeHint();
            EXPECT_GE(w->width(), hint.width()) << "cut: " << w->objectName().toStdString();
            EXPECT_GE(w->height(), hint.height()) << "cut: " << w->objectName().toStdString();
        }
    }
}

TEST_F(MainWindowTest, TextsFitAtEveryScaleFactor) {
    if (std::getenv("QT_SCALE_FACTOR") != nullptr) {
        GTEST_SKIP() << "inside a scaled run";
    }
    // Reruns this binary offscreen at each factor, limited to the two layout tests. The variable
    // check at the top keeps those runs from starting further runs.
    for (const char* factor : {"1", "1.5", "2"}) {
        SCOPED_TRACE(factor);
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_SCALE_FACTOR", factor);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        run.setProcessEnvironment(env);
        run.start(
            QCoreApplication::applicationFilePath(),
            {"--gtest_filter=MainWindowTest.TextsFitTheirControls:MainWindowTest.TreeTakesTheLowerRegion"});
        // Each scaled run gets 60 s.
        ASSERT_TRUE(run.waitForFinished(60000));
        const QString out = QString::fromUtf8(run.readAllStandardOutput());
        EXPECT_EQ(run.exitCode(), 0) << out.toStdString();
        // Requiring "2 tests" passed makes a filter that matched nothing fail too.
        EXPECT_TRUE(out.contains("[  PASSED  ] 2 tests")) << out.toStdString();
    }
}

TEST_F(MainWindowTest, WindowCarriesItsRoleAndIds) {
    EXPECT_EQ(window->windowRole(), "TarselFree");
    EXPECT_EQ(window->objectName(), "102");
    // Each control's object name is its id in decimal, which the Tab test relies on to find
    // controls.
    for (const uint32_t id : {1000u, 1002u, 1003u, 1012u, 1013u, 1015u, 1016u, 1021u, 1053u, 1077u}) {
        EXPECT_EQ(window->Control(id)->objectName(), QString::number(id));
    }
}

TEST_F(MainWindowTest, TreeTakesTheLowerRegion) {
    ShowActive();
    window->resize(700, 560);
    window->ShowPanel(Panel::Account);
    // Waits until the resize reaches the layout. Any width over 650 shows that the new size has
    // arrived.
    SpinUntil([&] { return window->centralWidget()->width() > 650; });
    const QWidget* central = window->centralWidget();
    // QRect's right() is left plus width minus 1 and bottom() is top plus height minus 1, hence
    // the minus 1 in the margins below.
    const QRect tree(window->Tree()->mapTo(central, QPoint(0, 0)), window->Tree()->size());
    EXPECT_EQ(tree.left(), 2);
    // The top sits at 30% of the central height, truncated. A central widget 500 high puts the
    // tree's top at 150.
    EXPECT_EQ(tree.top(), static_cast<int>(central->height() * 0.3));
    EXPECT_EQ(central->width() - 1 - tree.right(), 2);
    EXPECT_EQ(central->height() - 1 - tree.bottom(), 15);
}

TEST_F(MainWindowTest, FirstTrayClickCentresOnceAfterAnOffScreenStart) {
    FakeHost viewHost;
    // Both rounds share one host, which outlives the view made in each round.
    for (const bool offScreen : {true, false}) {
        SCOPED_TRACE(offScreen ? "started with credentials" : "plain start");
        viewHost.Clear();
        CMainWindowView view(viewHost.Link(),
                             {.readLimit = std::chrono::milliseconds(100), .watchTrayHost = false});
        view.Window()->SetTrayPresent(true);
        if (offScreen) {
            // Drain runs the view's queued work on this thread, so the off-screen move has
            // happened before the click.
            view.MoveOffScreen();
            view.Bridge().Drain();
        }
        // False gives a single click and true a double click, as the posted mouse values below
        // show. Only the first show after an off-screen start centres the window.
        view.TrayClicked(false);
        EXPECT_TRUE(view.Window()->isVisible());
        EXPECT_EQ(view.Window()->Centrings(), offScreen ? 1 : 0);
        view.Window()->HideWindow();
        view.TrayClicked(true);
        EXPECT_EQ(view.Window()->Centrings(), offScreen ? 1 : 0) << "only the first show centres";
        // The controller hears of every change of the window's visibility, from its first (hidden) on.
        const Post hidden{HostLink::kShowWindowMessage, 0, 0};
        const Post shown{HostLink::kShowWindowMessage, 0, 1};
        // Hidden is posted at creation and shown before the click is reported. The tray event
        // carries kShownByView because the view showed the window itself.
        EXPECT_EQ(viewHost.Posts(),
                  (std::vector<Post>{
                      hidden,
                      shown,
                      {HostLink::kTrayCallbackMessage, 0, HostLink::kMouseLeftDown | kShownByView},
                      hidden,
                      shown,
                      {HostLink::kTrayCallbackMessage, 0, HostLink::kMouseLeftDoubleClick | kShownByView}}));
    }
}

TEST_F(MainWindowTest, MenusPostTheirItemsAndTheTrayShowItemShowsAtOnce) {
    // A File menu holding Exit with its shortcut text after a tab, then a separator given as id 0
    // with empty text, then Site.
    const std::vector<MenuItem> menu = {
        {0,
         "File",
         "",
         {{kCmdMenuExit, "Exit\tAlt+F4", "177", {}}, {0, "", "", {}}, {kCmdSite, "Site", "", {}}}}};
    window->SetMainMenu(menu);
    QList<QAction*> bar = window->menuBar()->actions();
    ASSERT_EQ(bar.size(), 1);
    QList<QAction*> items = bar[0]->menu()->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "Exit\tAlt+F4");
    EXPECT_TRUE(items[1]->isSeparator());
    // Site is triggered before Exit, so the posts must follow trigger order, not menu order.
    items[2]->trigger();
    items[0]->trigger();
    EXPECT_EQ(host.Commands(), (std::vector<uint32_t>{kCmdSite, kCmdMenuExit}));

    FakeHost viewHost;
    CMainWindowView view(viewHost.Link(),
                         {.readLimit = std::chrono::milliseconds(100), .watchTrayHost = false});
    view.Window()->SetTrayPresent(true);
    // The tray menu is built through the bridge, so it exists only after the drain.
    view.SetTrayMenu({{kCmdTrayShow, "Show", "", {}}, {kCmdMenuExit2, "Exit", "", {}}});
    view.Bridge().Drain();
    ASSERT_NE(view.TrayMenu(), nullptr);
    const QList<QAction*> tray = view.TrayMenu()->actions();
    ASSERT_EQ(tray.size(), 2);
    // Show makes the window visible at once, besides posting its command.
    tray[0]->trigger();
    EXPECT_TRUE(view.Window()->isVisible());
    EXPECT_EQ(viewHost.Commands(), std::vector<uint32_t>{kCmdTrayShow});

    // The same items again keep the menu (an open menu's items stay valid); other items replace it.
    const QMenu* first = view.TrayMenu();
    view.SetTrayMenu({{kCmdTrayShow, "Show", "", {}}, {kCmdMenuExit2, "Exit", "", {}}});
    view.Bridge().Drain();
    EXPECT_EQ(view.TrayMenu(), first);
    view.SetTrayMenu({{kCmdTrayShow, "Show", "", {}}, {kCmdMenuExit2, "Quit", "", {}}});
    view.Bridge().Drain();
    ASSERT_NE(view.TrayMenu(), first);
    EXPECT_EQ(view.TrayMenu()->actions().at(1)->text(), "Quit");
}

// A fake xdg-open, put first on PATH, appends its argument to a file. Only absolute http or https
// addresses without spaces and existing absolute files reach it. Every other target is refused
// with one log line.
TEST(OpenTest, OnlyWebAddressesAndExistingFilesReachXdgOpen) {
    App();
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const std::string record = bin.path().toStdString() + "/opened.txt";
    const std::string script = bin.path().toStdString() + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    // An unset PATH is treated as empty, and PATH is restored at the end.
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().toStdString() + ":" + oldPath).c_str(), 1);

    FakeHost host;
    CMainWindowView view(host.Link(), {.readLimit = std::chrono::milliseconds(100), .watchTrayHost = false});
    host.Clear();  // the window's first state (hidden)
    struct Case {
        std::string target;
        bool file;
        bool opened;
    };
    const std::string existing = bin.path().toStdString() + "/help.chm";
    std::ofstream(existing) << "help";
    const Case cases[] = {
        {"http://example.invalid/page", false, true},
        {"HTTPS://example.invalid/", false, true},
        {"file:///etc/passwd", false, false},
        {"-h", false, false},
        {"javascript:alert(1)", false, false},
        {"", false, false},
        {"http://example.invalid/a b", false, false},
        {"http://", false, false},
        {existing, true, true},
        {bin.path().toStdString() + "/missing.chm", true, false},
        {"relative.chm", true, false},
    };
    std::vector<std::string> expected;
    size_t refusals = 0;
    for (const Case& c : cases) {
        // Both calls only queue work, which the drain below runs.
        c.file ? view.OpenFile(c.target) : view.OpenUrl(c.target);
        if (c.opened) {
            expected.push_back(c.target);
        } else {
            ++refusals;
        }
    }
    view.Bridge().Drain();
    auto opened = [&] {
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // The opens can finish in any order, so both lists are sorted before the comparison.
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(SpinUntil([&] { return opened().size() >= expected.size(); }));
    QThread::msleep(200);  // a refused target would show up by now
    EXPECT_EQ(opened(), expected);
    EXPECT_EQ(host.Logs().size(), refusals) << "one line per refused target";
    EXPECT_TRUE(host.Posts().empty()) << "opening posts nothing";
    ::setenv("PATH", oldPath.c_str(), 1);
}

TEST(TransLabelTest, ClickOpensTheTargetOrTheTextThenNotifies) {
    App();
    struct Case {
        QString text;
        QString target;
        QString opened;
    };
    // With no target, the label opens its own text. With a target, it opens the target, and
    // trailing spaces in the text do not matter.
    const Case cases[] = {{"shown text", "", "shown text"},
                          {"shown text   ", "http://example.invalid/", "http://example.invalid/"}};
    for (const Case& c : cases) {
        PLTransLabel label;
        QStringList opened;
        int clicks = 0;
        label.SetText(c.text);
        label.SetLinkTarget(c.target);
        label.SetOpener([&](const QString& target) { opened << target; });
        QObject::connect(&label, &PLTransLabel::clicked, [&] {
            // The opener has already run when clicked fires, so the opened list is always one
            // ahead of the count.
            EXPECT_EQ(opened.size(), clicks + 1) << "notified before opening";
            ++clicks;
        });
        QTest::mouseClick(&label, Qt::LeftButton);
        // A mouse click, Return and Space each open once and notify once.
        QTest::keyClick(&label, Qt::Key_Return);
        QTest::keyClick(&label, Qt::Key_Space);
        EXPECT_EQ(opened, QStringList({c.opened, c.opened, c.opened}));
        EXPECT_EQ(clicks, 3);
        // Tab focus lets the keyboard reach the label, which Return and Space need.
        EXPECT_TRUE(label.focusPolicy() & Qt::TabFocus);
        EXPECT_EQ(label.accessibleName(), c.text);
    }
}

TEST_F(MainWindowTest, PurchaseLinkColourShadeAndClick) {
    auto* link = qobject_cast<PLTransLabel*>(window->Control(kCmdPurchaseLink));
    ASSERT_NE(link, nullptr);
    // The link starts in its own colour with a pointing hand cursor. SetLinkShade(80) turns both
    // its text colour and its palette text to grey 80.
    EXPECT_EQ(link->TextColor(), QColor(0, 100, 150));
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    window->SetLinkShade(80);
    EXPECT_EQ(link->TextColor(), QColor(80, 80, 80));
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(80, 80, 80));
    // A click posts kCmdPurchaseLink to the host.
    link->Click();
    EXPECT_EQ(host.Commands(), std::vector<uint32_t>{kCmdPurchaseLink});
}

TEST(AboutDlgTest, TextsFromTheControllerAndTheLinkGoesBackAsACommand) {
    App();
    FakeHost host;
    // Texts are keyed by control id. The link's text comes from kAboutLink, and clicking it posts
    // kCmdAboutLink back rather than opening anything.
    const std::map<uint32_t, QString> texts = {{kAboutVersionLine, "Client ver4.2.4"},
                                               {kAboutLink, "http://example.invalid/"}};
    CAboutDlg dialog(host.Link(), texts);
    const auto* version = dialog.findChild<QLabel*>(QString::number(kAboutVersionLine));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Client ver4.2.4");
    EXPECT_EQ(dialog.Link()->text(), "http://example.invalid/");
    EXPECT_EQ(dialog.Link()->TextColor(), QColor(0, 0, 150));
    dialog.Link()->Click();
    EXPECT_EQ(host.Commands(), std::vector<uint32_t>{kCmdAboutLink});
}

TEST(AboutDlgTest, ShowsTheStagedSkinPicture) {
    App();
    // The staged picture (a PNG in a file named .skn) is read for what it holds, not for its name.
    FakeHost host(RAVEL_TEST_STAGE_DIR);
    CAboutDlg dialog(host.Link(), {});
    const auto* picture = dialog.findChild<QLabel*>(QString::number(kAboutPicture));
    ASSERT_NE(picture, nullptr);
    // The staged picture is 320 by 96, so the label shows it at its own size.
    EXPECT_EQ(picture->pixmap().size(), QSize(320, 96));
}

TEST(SkinTest, SheetIsAppliedWhenReadableElseTheStandardLook) {
    App();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.path().toStdString();
    {
        // With no skin/TarselFree.qss in the folder, nothing is loaded and Apply leaves the
        // widget's style sheet empty.
        CSkinDialog none(path);
        EXPECT_FALSE(none.Loaded());
        QWidget w;
        none.Apply(&w);
        EXPECT_TRUE(w.styleSheet().isEmpty());
    }
    ASSERT_TRUE(QDir(folder.path()).mkpath("skin"));
    std::ofstream(path + "/skin/TarselFree.qss") << "QPushButton { color: rgb(1, 2, 3); }";
    CSkinDialog skin(path);
    EXPECT_TRUE(skin.Loaded());
    QWidget w;
    skin.Apply(&w);
    // A readable sheet is applied as the file's text, unchanged.
    EXPECT_EQ(w.styleSheet(), "QPushButton { color: rgb(1, 2, 3); }");

    // A dark or high-contrast desktop keeps the standard look with its own colours.
    QPalette dark;
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::WindowText, Qt::white);
    QWidget onDark;
    onDark.setPalette(dark);
    skin.Apply(&onDark);
    EXPECT_TRUE(onDark.styleSheet().isEmpty());
}

// The shipped skin sets a text colour wherever it sets a background, so its look never depends on the
// desktop's text colour (light theme text on the skin's white fields was unreadable).
TEST(SkinTest, TheShippedSheetSetsATextColourWithEveryBackground) {
    std::ifstream in(std::string(RAVEL_TEST_STAGE_DIR) + "/skin/TarselFree.qss");
    ASSERT_TRUE(in.good());
    const std::string sheet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Matches only backgrounds given as a # colour, so backgrounds written any other way are not
    // checked. The colour pattern needs a start of text, space, ';' or '{' before "color", so
    // background-color never counts as a text colour.
    const std::regex background(R"(background(-color)?\s*:\s*#)");
    const std::regex colour(R"((^|[\s;{])color\s*:)");
    size_t checked = 0;
    // Each rule's body runs from a '{' to the next '}', and its selector from the previous '}' (or
    // the start) to the '{'. In "A{color:x} B{background:#fff}", the second selector is " B".
    for (size_t open = sheet.find('{'); open != std::string::npos; open = sheet.find('{', open + 1)) {
        const size_t close = sheet.find('}', open);
        ASSERT_NE(close, std::string::npos);
        const size_t end = sheet.rfind('}', open);
        const size_t start = end == std::string::npos ? 0 : end + 1;
        const std::string selector = sheet.substr(start, open - start);
        const std::string body = sheet.substr(open, close - open);
        // A state (hover, pressed) and a separator line take the text colour of their rule.
        if (!std::regex_search(body, background) || selector.find(":hover") != std::string::npos ||
            selector.find(":pressed") != std::string::npos ||
            selector.find("::separator") != std::string::npos) {
            continue;
        }
        ++checked;
        EXPECT_TRUE(std::regex_search(body, colour)) << "no text colour in " << selector;
    }
    // At least one rule must have been checked, so an empty sheet or one with no # backgrounds
    // cannot pass.
    EXPECT_GT(checked, 0U);
}

}  // namespace
}  // namespace ravel::window
