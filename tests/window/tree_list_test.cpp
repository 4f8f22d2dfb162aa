// The domain tree widget on the offscreen platform: diff refills and kept edits, addresses, keys, wheel,
// accessibility, row height and text fitting at several scale factors.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/window/tree_list.h"
#include "tests/support/test_env.h"

// Fontconfig keeps caches it never frees; they are no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this hook's string at startup as its suppression list, one
    // "kind:pattern" rule per line; here any leak whose stack passes through the fontconfig
    // library is not reported.
    return "leak:libfontconfig.so\n";
}

namespace ravel::window {
namespace {

// Creates the one QApplication of the process on the first call and returns it on every later
// call; each fixture and the scale check call it before making any widget. It is never deleted, so
// it lives until the process ends.
QApplication& App() {
    // argc and argv are static because QApplication keeps using them for its whole life; stack
    // variables would dangle once the first call returned.
    static int argc = 1;
    static char name[] = "tree_list_test";
    static char* argv[] = {name, nullptr};
    // A function-local static is initialised once, so the environment is set and the application
    // built only on the first call.
    static QApplication* app = [] {
        // The platform plugin is chosen when QApplication is constructed, so the variable must be
        // set before that; the overwrite flag 1 replaces any value from the shell, so the tests
        // run without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Fields go in aggregate order host, zone, address, DDNS box, not-local box; both boxes default to
// unchecked.
TreeHost Host(const std::string& host, const std::string& zone, const std::string& address,
              bool useDdns = false, bool notLocal = false) {
    return {host, zone, address, useDdns, notLocal};
}

TreeGroup Group(const std::string& zone, std::vector<TreeHost> hosts) {
    // The group's display text is the zone followed by a bracketed suffix; the accessibility test
    // expects exactly this string as the group row's name.
    return {zone, zone + "    [ 2026-01-01  --  2027-01-01 ]", std::move(hosts)};
}

// zones, each with hosts h0..h(n-1) at 10.<g>.0.<h>.
DomainTreeModel Model(const std::vector<std::string>& zones, int hosts) {
    DomainTreeModel model;
    model.useDdnsText = "use DDNS";
    model.notLocalText = "not this machine";
    for (size_t g = 0; g < zones.size(); ++g) {
        std::vector<TreeHost> list;
        for (int h = 0; h < hosts; ++h) {
            // Even-numbered hosts start with the DDNS box checked and odd ones unchecked, so h0 is
            // on and h1 off in every group; no host starts not-local.
            list.push_back(Host("h" + std::to_string(h), zones[g],
                                "10." + std::to_string(g) + ".0." + std::to_string(h), h % 2 == 0, false));
        }
        model.groups.push_back(Group(zones[g], std::move(list)));
    }
    return model;
}

// Zones and hosts of a model in order, as "zone:host,host;zone:...".
std::string Shape(const DomainTreeModel& model) {
    // Only zone and host names in order are kept, so models that differ only in addresses or boxes
    // give the same string. Example: a.com with h0, h1 and an empty b.com give
    // "a.com:h0,h1,;b.com:;", and an empty model gives "".
    std::string out;
    for (const TreeGroup& g : model.groups) {
        out += g.zone + ":";
        for (const TreeHost& h : g.hosts) {
            out += h.host + ",";
        }
        out += ";";
    }
    return out;
}

class TreeListTest : public ::testing::Test {
  protected:
    // App() must run first because widgets need an application. The line edit below the tree gives
    // focus a place to go when Tab leaves the tree or a test moves focus away to end an edit.
    void SetUp() override {
        App();
        window_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window_.get());
        tree_ = new CTreeListCtrl(window_.get());
        after_ = new QLineEdit(window_.get());
        layout->addWidget(tree_);
        layout->addWidget(after_);
        // A fixed size keeps the layout the same for every test: 3 zones of 20 hosts overflow the
        // viewport and give the scroll bar range, while 1 zone of 2 hosts fits.
        window_->resize(720, 320);
        window_->show();
        // Key clicks and focus changes reach widgets as expected only in an active window, so the
        // fixture waits up to 2000 ms for activation and fails the test if it never comes.
        QApplication::setActiveWindow(window_.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), 2000));
    }

    // Destroying the window destroys the tree and the line edit with it, as they are its children.
    void TearDown() override { window_.reset(); }

    // Group rows sit at the top level and hosts below them. With host < 0 the group row's cell in
    // the given column is returned, else the host's cell; e.g. Index(2, 3, kColAddress) is the
    // address cell of the fourth host of the third group.
    QModelIndex Index(int group, int host = -1, int column = 0) const {
        const QModelIndex g = tree_->model()->index(group, 0);
        return host < 0 ? g.siblingAtColumn(column) : tree_->model()->index(host, column, g);
    }

    // Refills and lets the view lay its rows out.
    void Fill(const DomainTreeModel& model) {
        // processEvents lets the view lay its rows out, so visualRect, the scroll bar range and
        // expansion queries reflect the new model right after.
        tree_->Refill(model);
        QCoreApplication::processEvents();
    }

    // The address editor that is open, if any.
    CTreeListIPAddressControl* Editor() const {
        // Only a visible editor counts, so one already hidden after its edit ended but not yet
        // deleted is not reported as open.
        for (auto* editor : tree_->viewport()->findChildren<CTreeListIPAddressControl*>()) {
            if (editor->isVisible()) {
                return editor;
            }
        }
        return nullptr;
    }

    // Focus goes to the tree first so that F2 reaches its key handling; the current cell is the
    // host row's first column, and F2 is expected to open the address editor from there.
    void OpenEditor(int group, int host) {
        tree_->setFocus();
        tree_->setCurrentIndex(Index(group, host));
        QTest::keyClick(tree_, Qt::Key_F2);
        ASSERT_NE(Editor(), nullptr);
    }

    // Types text where the focus is, key by key (a dot moves on to the next field).
    static void Type(const QString& text) {
        // Each character goes to whatever has focus at that moment, so when the editor moves focus
        // to the next field the following keys land there. Characters outside Latin-1 would become
        // 0, so callers type plain ASCII.
        for (const QChar c : text) {
            QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
        }
    }

    static void Settle() {
        // processEvents does not run deferred deletes, so they are flushed first; an editor closed
        // with deleteLater is then really gone before the remaining queue runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Owns the top window; tree_ and after_ are owned by it through Qt parenting.
    std::unique_ptr<QWidget> window_;
    CTreeListCtrl* tree_ = nullptr;
    QLineEdit* after_ = nullptr;
};

// ---- refills ---------------------------------------------------------------------------------------------

TEST_F(TreeListTest, RefillKeepsExpansionScrollAndEditsUntilDiscarded) {
    // 3 groups of 20 hosts give 63 rows, more than the viewport shows, so the scroll bar can reach
    // 100.
    Fill(Model({"a.com", "b.com", "c.com"}, 20));
    tree_->collapse(Index(1));
    QScrollBar* bar = tree_->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 100);
    bar->setValue(100);
    // The user's edits: a box of a.com/h0 and the address of c.com/h3.
    ASSERT_TRUE(tree_->model()->setData(Index(0, 0, kColNotLocal), Qt::Checked, Qt::CheckStateRole));
    ASSERT_TRUE(tree_->model()->setData(Index(2, 3, kColAddress), QStringLiteral("192.0.2.7"), Qt::EditRole));

    // The controller's next values differ everywhere.
    DomainTreeModel next = Model({"a.com", "b.com", "c.com"}, 20);
    // Every host's address changes and every DDNS box flips, so any cell not kept as an edit must
    // show the new value.
    for (TreeGroup& g : next.groups) {
        for (TreeHost& h : g.hosts) {
            h.address = "198.51.100.1";
            h.useDdns = !h.useDdns;
        }
    }
    // The controller's data keeps a.com/h0 unchecked as not-local, against the box the user
    // checked.
    next.groups[0].hosts[0].notLocal = false;
    Fill(next);

    // Refill keeps each group's expansion, including b.com which the user folded, and the scroll
    // position.
    EXPECT_TRUE(tree_->isExpanded(Index(0)));
    EXPECT_FALSE(tree_->isExpanded(Index(1)));
    EXPECT_TRUE(tree_->isExpanded(Index(2)));
    EXPECT_EQ(bar->value(), 100);
    DomainTreeModel read = tree_->Read();
    EXPECT_TRUE(read.groups[0].hosts[0].notLocal);               // edited: kept
    EXPECT_EQ(read.groups[0].hosts[0].address, "198.51.100.1");  // not edited: taken
    // Edits are kept per cell: the same host a.com/h0 keeps its checked box yet takes the new
    // address and DDNS value, and c.com/h4 beside the edited h3 takes the new address.
    EXPECT_EQ(read.groups[0].hosts[0].useDdns, next.groups[0].hosts[0].useDdns);
    EXPECT_EQ(read.groups[2].hosts[3].address, "192.0.2.7");
    EXPECT_EQ(read.groups[2].hosts[4].address, "198.51.100.1");

    // After DiscardEdits, a refill with the same data overwrites the cells that were kept above.
    tree_->DiscardEdits();
    Fill(next);
    read = tree_->Read();
    EXPECT_FALSE(read.groups[0].hosts[0].notLocal);
    EXPECT_EQ(read.groups[2].hosts[3].address, "198.51.100.1");
    EXPECT_FALSE(tree_->isExpanded(Index(1)));  // expansion is no edit: it stays
}

// Each case empties the tree, fills before, folds a.com, then fills after; the result must match
// after in group and host order, texts and addresses.
TEST_F(TreeListTest, RefillRemovesAndAddsGroupsAndHostsInModelOrder) {
    struct Case {
        const char* name;
        DomainTreeModel before;
        DomainTreeModel after;
    };
    DomainTreeModel hostsChanged = Model({"a.com", "b.com"}, 3);
    // a.com loses its middle host h1, so h2 moves up one place.
    hostsChanged.groups[0].hosts.erase(hostsChanged.groups[0].hosts.begin() + 1);  // h1 gone
    // A new host goes to the head of b.com, shifting the existing hosts down.
    hostsChanged.groups[1].hosts.insert(hostsChanged.groups[1].hosts.begin(),
                                        Host("new", "b.com", "1.1.1.1"));
    const std::vector<Case> cases = {
        {"group removed", Model({"a.com", "b.com", "c.com"}, 2), Model({"a.com", "c.com"}, 2)},
        {"group added in the middle", Model({"a.com", "c.com"}, 2), Model({"a.com", "b.com", "c.com"}, 2)},
        {"groups reordered", Model({"a.com", "b.com", "c.com"}, 2), Model({"c.com", "a.com", "b.com"}, 2)},
        {"hosts removed and added", Model({"a.com", "b.com"}, 3), hostsChanged},
        {"all gone", Model({"a.com", "b.com"}, 3), Model({}, 0)},
        {"from empty", Model({}, 0), Model({"x.net"}, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying first drops the groups, expansion and edits left by the previous case, so every
        // case starts from the same state.
        Fill(Model({}, 0));
        Fill(c.before);
        // a.com collapsed by the user must stay so wherever it lands.
        for (int g = 0; g < tree_->model()->rowCount(); ++g) {
            // Groups are found by key, not by position, since the before models put a.com at
            // different rows.
            if (tree_->TreeModel()->ItemAt(Index(g))->key == "a.com") {
                tree_->collapse(Index(g));
            }
        }
        Fill(c.after);
        const DomainTreeModel read = tree_->Read();
        EXPECT_EQ(Shape(read), Shape(c.after));
        ASSERT_EQ(read.groups.size(), c.after.groups.size());
        for (size_t g = 0; g < read.groups.size(); ++g) {
            EXPECT_EQ(read.groups[g].text, c.after.groups[g].text);
            // wasThere looks for "zone:" in before's shape. Only a.com was folded, so only an
            // a.com carried over from before is expected folded, and every other group, new ones
            // included, expanded.
            const bool wasThere = Shape(c.before).find(read.groups[g].zone + ":") != std::string::npos;
            const bool collapsed = read.groups[g].zone == "a.com" && wasThere;
            EXPECT_EQ(tree_->isExpanded(Index(static_cast<int>(g))), !collapsed) << read.groups[g].zone;
            for (size_t h = 0; h < read.groups[g].hosts.size(); ++h) {
                // Addresses are compared by position, which with equal shapes also checks that
                // hosts were not mixed up when rows shifted.
                EXPECT_EQ(read.groups[g].hosts[h].address, c.after.groups[g].hosts[h].address);
            }
        }
    }
}

TEST_F(TreeListTest, AllFirstBoxesSwitchUseDdnsAsEditsWithoutChanged) {
    // Model leaves every h1 with DDNS off; after setting all first boxes, the refill carrying off
    // for h1 must not win, so the switch has to count as a user edit.
    Fill(Model({"a.com", "b.com"}, 3));
    QSignalSpy changed(tree_, &CTreeListCtrl::Changed);
    tree_->SetAllFirstBoxes(true);
    Fill(Model({"a.com", "b.com"}, 3));  // the controller still says h1 is off
    for (const TreeGroup& g : tree_->Read().groups) {
        for (const TreeHost& h : g.hosts) {
            EXPECT_TRUE(h.useDdns) << h.host;
            EXPECT_FALSE(h.notLocal) << h.host;
        }
    }
    // The bulk switch emits no Changed at all, unlike the single toggles in the key test.
    EXPECT_EQ(changed.count(), 0);
}

// ---- addresses -------------------------------------------------------------------------------------------

TEST_F(TreeListTest, TextsThatAreNoAddressStayUnlessAnEditCompletes) {
    // Empty text, letters, a field over 255, an IPv6 address, too few fields and a trailing space:
    // none is a plain dotted IPv4 address.
    for (const char* text : {"", "abc", "300.1.2.3", "fe80::1", "10.1", "1.2.3.4 "}) {
        SCOPED_TRACE(text);
        // Emptying first drops the previous case's host and any edits it carried.
        Fill(Model({}, 0));
        // DomainTreeModel is filled positionally as groups, DDNS caption, not-local caption.
        Fill({{Group("a.com", {Host("www", "a.com", text)})}, "use", "not"});
        QSignalSpy changed(tree_, &CTreeListCtrl::Changed);
        // The cell shows the host's text verbatim, without parsing it into fields.
        EXPECT_EQ(Index(0, 0, kColAddress).data().toString().toStdString(), text);
        OpenEditor(0, 0);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // opened and left untouched
        Settle();
        EXPECT_EQ(Editor(), nullptr);
        // Leaving with Return without typing keeps the original text, even one that does not split
        // into four fields, and emits no Changed.
        EXPECT_EQ(tree_->Read().groups[0].hosts[0].address, text);
        EXPECT_EQ(changed.count(), 0);
    }
}

// Each case opens the editor over the given text, types at the start of the first field and ends
// the edit one way.
TEST_F(TreeListTest, CompletedEditReachesReadWithFieldsInRange) {
    enum class End { Enter, Escape, TabPastLast, FocusAway };
    struct Case {
        const char* given;
        const char* typed;
        End end;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"", "192.168.1.20", End::Enter, "192.168.1.20"},
        {"", "10.1", End::Enter, "10.1.0.0"},  // missing fields are 0
        {"", "300", End::Enter, "30.0.0.0"},   // the third digit would pass 255: refused
        {"", "1a2.x5", End::Enter, "12.5.0.0"},
        {"abc", "8.8.8.8", End::Enter, "8.8.8.8"},
        {"1.2.3.4", "9", End::Enter, "91.2.3.4"},  // typed before the field's digit
        {"", "9.9.9.9", End::Escape, ""},
        {"300.1.2.3", "7.7", End::FocusAway, "7.7.0.0"},
        {"", "", End::TabPastLast, ""},
        {"", "5", End::TabPastLast, "5.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " / " + c.typed);
        Fill(Model({}, 0));
        Fill({{Group("a.com", {Host("www", "a.com", c.given)})}, "use", "not"});
        QSignalSpy changed(tree_, &CTreeListCtrl::Changed);
        OpenEditor(0, 0);
        // The cursor goes to the very start of the first field, so typed digits land before any
        // digits already there instead of replacing a selection.
        static_cast<QLineEdit*>(QApplication::focusWidget())->setCursorPosition(0);
        Type(QString::fromLatin1(c.typed));
        switch (c.end) {
            case End::Enter:
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                break;
            case End::Escape:
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                break;
            case End::TabPastLast:
                // There are four fields, so at most four Tabs are needed; the loop stops as soon
                // as the editor has closed.
                for (int i = 0; i < 4 && Editor() != nullptr; ++i) {
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                }
                break;
            case End::FocusAway:
                after_->setFocus();
                break;
        }
        Settle();
        EXPECT_EQ(Editor(), nullptr);
        // An empty expected string means the given text must come back unchanged.
        const std::string expected = c.expected[0] != '\0' ? c.expected : c.given;
        EXPECT_EQ(tree_->Read().groups[0].hosts[0].address, expected);
        // Changed fires once exactly when the committed address differs from what was given, and
        // not at all otherwise.
        EXPECT_EQ(changed.count(), expected != c.given ? 1 : 0);
    }
}

// The editor as F2 opens it over an address (the first field's digits selected): the typed address takes
// every field; a dot typed after a third digit moved on does not skip the next field.
TEST_F(TreeListTest, TypingOverAnAddressTakesEveryField) {
    struct Case {
        const char* typed;
        Qt::Key end;
        const char* expected;
    };
    // The Escape case types part of an address and then leaves, so the starting address must come
    // back untouched.
    const Case cases[] = {
        {"198.51.100.99", Qt::Key_Return, "198.51.100.99"},
        {"203.0.113.254", Qt::Key_Return, "203.0.113.254"},
        {"10.1.2.3", Qt::Key_Return, "10.1.2.3"},
        {"198.51", Qt::Key_Escape, "192.0.2.40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Fill(Model({}, 0));
        Fill({{Group("a.com", {Host("www", "a.com", "192.0.2.40")})}, "use", "not"});
        OpenEditor(0, 0);
        Type(QString::fromLatin1(c.typed));
        QTest::keyClick(QApplication::focusWidget(), c.end);
        Settle();
        EXPECT_EQ(Editor(), nullptr);
        EXPECT_EQ(tree_->Read().groups[0].hosts[0].address, c.expected);
    }
}

TEST_F(TreeListTest, RefillDuringAnOpenEditKeepsTheEditorAndItsText) {
    // b.com/h2 starts at 10.1.0.2.
    Fill(Model({"a.com", "b.com"}, 3));
    OpenEditor(1, 2);
    CTreeListIPAddressControl* editor = Editor();
    // Selecting the first field's text makes the typed 10 replace it.
    static_cast<QLineEdit*>(QApplication::focusWidget())->selectAll();
    Type(QStringLiteral("10.2"));
    // z.org goes in front, so b.com moves from row 1 to row 2 while its host's editor is open.
    DomainTreeModel next = Model({"z.org", "a.com", "b.com"}, 3);
    next.groups[2].hosts[2].address = "203.0.113.9";  // the host being edited gets a new value meanwhile
    next.groups[2].hosts[0].address = "203.0.113.1";
    Fill(next);
    Settle();
    // The editor must be the same object, not a new one, and still open over the same host after
    // the rows moved.
    ASSERT_EQ(Editor(), editor);
    // The fields keep the typed 10 and 2; the controller's new value for this host does not
    // replace them.
    EXPECT_EQ(editor->Field(0)->text(), "10");
    EXPECT_EQ(editor->Field(1)->text(), "2");
    EXPECT_EQ(editor->Field(2)->text(), "0");  // the fields as opened from 10.1.0.2
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    Settle();
    const DomainTreeModel read = tree_->Read();
    // Return commits the open edit over the controller's value, while the group's first host, with
    // no edit, takes the controller's address.
    EXPECT_EQ(read.groups[2].hosts[2].address, "10.2.0.2");
    EXPECT_EQ(read.groups[2].hosts[0].address, "203.0.113.1");

    // A refill without the host being edited closes the editor and takes nothing from it.
    OpenEditor(2, 1);
    Type(QStringLiteral("7"));
    DomainTreeModel without = next;
    without.groups[2].hosts.erase(without.groups[2].hosts.begin() + 1);
    Fill(without);
    Settle();
    EXPECT_EQ(Editor(), nullptr);
    EXPECT_EQ(Shape(tree_->Read()), Shape(without));
    // The former h2, now at row 1, still shows the address committed above, since that edit is
    // kept across refills.
    EXPECT_EQ(tree_->Read().groups[2].hosts[1].address, "10.2.0.2");
}

// ---- keys, mouse, notifications
// ----------------------------------------------------------------------------

TEST_F(TreeListTest, KeysEditToggleAndWalk) {
    // Model gives h0 DDNS on and h1 off in both groups, and no host is not-local.
    Fill(Model({"a.com", "b.com"}, 2));
    QSignalSpy changed(tree_, &CTreeListCtrl::Changed);
    tree_->setFocus();

    // Space toggles the first box of a host row, or the box of the current cell.
    tree_->setCurrentIndex(Index(0, 1));
    // A host row's first column is current, so Space toggles its first box, DDNS, from off to on.
    QTest::keyClick(tree_, Qt::Key_Space);
    EXPECT_TRUE(tree_->Read().groups[0].hosts[1].useDdns);
    tree_->setCurrentIndex(Index(0, 1, kColNotLocal));
    QTest::keyClick(tree_, Qt::Key_Space);
    EXPECT_TRUE(tree_->Read().groups[0].hosts[1].notLocal);
    EXPECT_EQ(changed.count(), 2);
    // Shift+Space toggles the second box from wherever the current cell is, and only that box.
    tree_->setCurrentIndex(Index(0, 0));
    // Shift+Space from the first column must reach the not-local box, leaving DDNS on, and h1's
    // box set just before must stay checked.
    QTest::keyClick(tree_, Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_TRUE(tree_->Read().groups[0].hosts[0].notLocal);
    EXPECT_TRUE(tree_->Read().groups[0].hosts[0].useDdns) << "the first box stays";
    EXPECT_TRUE(tree_->Read().groups[0].hosts[1].notLocal) << "another host's box";
    EXPECT_EQ(changed.count(), 3);

    // F2 opens the address editor, Escape leaves it.
    QTest::keyClick(tree_, Qt::Key_F2);
    ASSERT_NE(Editor(), nullptr);
    EXPECT_TRUE(Editor()->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    Settle();
    EXPECT_EQ(Editor(), nullptr);

    // Tab walks the rows below a host and leaves the tree after the last one; Shift+Tab walks back.
    tree_->setFocus();
    tree_->setCurrentIndex(Index(0, 1));
    // From the last host of a.com, Tab goes to the next visible row, the b.com group row; only
    // column 0 is compared, so which column ends up current does not matter.
    QTest::keyClick(tree_, Qt::Key_Tab);
    EXPECT_EQ(tree_->currentIndex().siblingAtColumn(0), Index(1));
    tree_->setCurrentIndex(Index(1, 0));
    // From b.com's first host, Shift+Tab goes back to its group row.
    QTest::keyClick(tree_, Qt::Key_Backtab);
    EXPECT_EQ(tree_->currentIndex().siblingAtColumn(0), Index(1));
    tree_->setCurrentIndex(Index(1, 1));
    // b.com/h1 is the last visible row, so Tab moves focus out of the tree to the line edit below
    // it.
    QTest::keyClick(tree_, Qt::Key_Tab);
    EXPECT_TRUE(after_->hasFocus());

    // Left on a collapsed row moves up, Right on an expanded one moves down, else they fold.
    tree_->setFocus();
    tree_->setCurrentIndex(Index(1, 0));
    // A host row has no children, so Left moves to its parent group row; Right on that expanded
    // group then moves into its first host.
    QTest::keyClick(tree_, Qt::Key_Left);
    EXPECT_EQ(tree_->currentIndex().siblingAtColumn(0), Index(1));
    QTest::keyClick(tree_, Qt::Key_Right);
    EXPECT_EQ(tree_->currentIndex().siblingAtColumn(0), Index(1, 0));
    tree_->setCurrentIndex(Index(1));
    // Left on an expanded group folds it and keeps it current.
    QTest::keyClick(tree_, Qt::Key_Left);
    EXPECT_FALSE(tree_->isExpanded(Index(1)));
    EXPECT_EQ(tree_->currentIndex().siblingAtColumn(0), Index(1));

    // Read-only: keys do nothing.
    tree_->SetReadOnly(true);
    tree_->setCurrentIndex(Index(0, 0));
    QTest::keyClick(tree_, Qt::Key_Space);
    QTest::keyClick(tree_, Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_TRUE(tree_->Read().groups[0].hosts[0].useDdns);
    EXPECT_TRUE(tree_->Read().groups[0].hosts[0].notLocal);
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(TreeListTest, HitCodesSplitDragClicksAndNotifications) {
    // One group with two hosts: the group row first, h0 and h1 below it.
    Fill(Model({"a.com"}, 2));
    std::vector<int> codes;
    int cancel = 0;
    // The handler records every notification code and returns 1, which the tree must take as a
    // veto, for the code stored in cancel.
    tree_->SetNotifyHandler([&](int code, const QModelIndex&) {
        codes.push_back(code);
        return code == cancel ? 1 : 0;
    });
    QWidget* port = tree_->viewport();
    const QRect group = tree_->visualRect(Index(0));
    const QRect host = tree_->visualRect(Index(0, 0));
    // Split is the x position of the divider between the first column and the other cells.
    const int split = tree_->Split();
    struct Hit {
        QPoint at;
        int code;
    };
    // Expected hits: x 8 on the group row is the expand button; on the group row the divider does
    // not count, so at and left of it is the row and right of it a cell; on a host row the grab
    // zone covers at least split-5 to split+3 while split+6 is a cell; below the three rows
    // nothing is hit.
    for (const Hit& h :
         {Hit{{8, group.center().y()}, kHitButton}, Hit{{split / 2, group.center().y()}, kHitRow},
          Hit{{split, group.center().y()}, kHitRow}, Hit{{split + 20, group.center().y()}, kHitCell},
          Hit{{split + 3, host.center().y()}, kHitSplit}, Hit{{split - 5, host.center().y()}, kHitSplit},
          Hit{{split + 6, host.center().y()}, kHitCell}, Hit{{30, host.center().y()}, kHitRow},
          Hit{{30, port->height() - 2}, kHitNowhere}}) {
        EXPECT_EQ(tree_->HitTest(h.at), h.code) << h.at.x() << "," << h.at.y();
    }

    // A click on a box toggles it.
    const QRect box = tree_->visualRect(Index(0, 1, kColUseDdns));
    // 12 pixels in from the cell's left edge lands on the box; h1 starts unchecked, so the click
    // turns it on.
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(box.left() + 12, box.center().y()));
    EXPECT_TRUE(tree_->Read().groups[0].hosts[1].useDdns);

    // The split: dragged to 10 it stops at 41, beyond the right edge at the width minus 25.
    for (const auto& [to, expected] :
         {std::pair{10, kSplitMin}, std::pair{port->width() + 50, port->width() - 25}}) {
        const int from = tree_->Split();
        QTest::mousePress(port, Qt::LeftButton, {}, QPoint(from, host.center().y()));
        QTest::mouseMove(port, QPoint(to, host.center().y()));
        QTest::mouseRelease(port, Qt::LeftButton, {}, QPoint(to, host.center().y()));
        EXPECT_EQ(tree_->Split(), expected);
    }

    // The expand button folds the group unless the owner cancels.
    cancel = kNotifyExpanding;
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(8, group.center().y()));
    EXPECT_TRUE(tree_->isExpanded(Index(0)));
    cancel = 0;
    codes.clear();
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(8, group.center().y()));
    EXPECT_FALSE(tree_->isExpanded(Index(0)));
    // The fold reports exactly a click and then the expanding request, in that order.
    EXPECT_EQ(codes, (std::vector<int>{kNotifyClick, kNotifyExpanding}));

    // Without a handler nothing is asked and nothing cancelled.
    tree_->SetNotifyHandler(nullptr);
    // With no handler the click unfolds the group again, so it ends expanded.
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(8, group.center().y()));
    EXPECT_TRUE(tree_->isExpanded(Index(0)));
}

// A wheel notch is 120 units of angle delta and a negative y scrolls down; the scroll bar counts
// pixels, so one notch must move one row height.
TEST_F(TreeListTest, WheelScrollsALinePerNotchSummingParts) {
    struct Case {
        const char* name;
        std::vector<int> deltas;
        int lines;  // lines scrolled down
    };
    // Traces: three -40 sum to -120, one line; -60 and -30 make -90, short of a notch; five parts
    // make -480, four lines; -90, +60, -90 make -120, one line.
    const std::vector<Case> cases = {
        {"one notch down", {-120}, 1},
        {"one notch up", {120}, -1},
        {"three thirds", {-40, -40, -40}, 1},
        {"parts short of a notch", {-60, -30}, 0},
        {"parts over several notches", {-100, -100, -100, -100, -80}, 4},
        {"two notches at once", {-240}, 2},
        {"back and forth", {-90, 60, -90}, 1},
    };
    Fill(Model({"a.com", "b.com", "c.com"}, 20));
    QScrollBar* bar = tree_->verticalScrollBar();
    const int line = tree_->RowHeight();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fill(Model({}, 0));  // a refill that leaves nothing to scroll drops a part notch
        // A wheel event sent while nothing can scroll, as a further reset of any part notch left
        // by the previous case.
        QWheelEvent reset(QPointF(10, 10), QPointF(10, 10), {}, {0, 60}, Qt::NoButton, {}, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(tree_->viewport(), &reset);
        Fill(Model({"a.com", "b.com", "c.com"}, 20));
        // 200 leaves room both down and up, so the one-notch-up case can be checked too.
        bar->setValue(200);
        for (const int d : c.deltas) {
            QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), {}, {0, d}, Qt::NoButton, {},
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(tree_->viewport(), &wheel);
        }
        EXPECT_EQ(bar->value(), 200 + c.lines * line);
    }

    // Everything fits: the wheel does nothing.
    Fill(Model({"a.com"}, 2));
    // One group of two hosts fits the viewport, so the scroll bar has no range.
    ASSERT_EQ(bar->maximum(), 0);
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), {}, {0, -120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(tree_->viewport(), &wheel);
    EXPECT_EQ(bar->value(), 0);
}

// ---- accessibility and geometry
// ----------------------------------------------------------------------------

TEST_F(TreeListTest, RowsAndCellsAreAccessibleWithTheirCheckStates) {
    // One group with one host whose DDNS box is on and whose not-local box is off.
    Fill({{Group("a.com", {Host("www", "a.com", "192.0.2.1", true, false)})}, "use DDNS", "not here"});
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(tree_);
    ASSERT_NE(iface, nullptr);
    QAccessibleTableInterface* table = iface->tableInterface();
    ASSERT_NE(table, nullptr);
    // The table counts visible rows, the group and its host, not top-level items only.
    ASSERT_EQ(table->rowCount(), 2);
    ASSERT_EQ(table->columnCount(), kColumnCount);
    struct Cell {
        int row;
        int column;
        const char* name;
        bool checkable;
        bool checked;
    };
    // The group row is named by its display text; the host's first cell joins host and zone with a
    // dot; box cells take the model's captions and report their box state.
    for (const Cell& c : {Cell{0, 0, "a.com    [ 2026-01-01  --  2027-01-01 ]", false, false},
                          Cell{1, 0, "www.a.com", false, false}, Cell{1, 1, "192.0.2.1", false, false},
                          Cell{1, 2, "use DDNS", true, true}, Cell{1, 3, "not here", true, false}}) {
        SCOPED_TRACE(c.name);
        QAccessibleInterface* cell = table->cellAt(c.row, c.column);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Name).toStdString(), c.name);
        EXPECT_EQ(cell->state().checkable, c.checkable);
        EXPECT_EQ(cell->state().checked, c.checked);
    }
}

TEST_F(TreeListTest, RowsAre21PixelsUnlessTheFontNeedsMore) {
    // With the default font, the group row and a host row are both kTreeRowHeight tall.
    Fill(Model({"a.com"}, 3));
    EXPECT_EQ(tree_->visualRect(Index(0)).height(), kTreeRowHeight);
    EXPECT_EQ(tree_->visualRect(Index(0, 2)).height(), kTreeRowHeight);
    QFont big = tree_->font();
    big.setPixelSize(40);
    tree_->setFont(big);
    QCoreApplication::processEvents();
    const int height = tree_->visualRect(Index(0, 2)).height();
    // A 40-pixel font makes rows taller than the default, at least the font's line height, and the
    // group row grows to the same height as host rows.
    EXPECT_GT(height, kTreeRowHeight);
    EXPECT_GE(height, QFontMetrics(big).height());
    EXPECT_EQ(tree_->visualRect(Index(0)).height(), height);
}

TEST_F(TreeListTest, BoxCellDrawsItsCaptionOnlyWhenAsked) {
    Fill({{Group("a.com", {Host("www", "a.com", "192.0.2.1", true, false)})}, "use DDNS", "not here"});
    // The DDNS cell of www, captioned "use DDNS", is the index painted by a standalone delegate
    // with no tree behind it.
    const QModelIndex at = Index(0, 0, kColUseDdns);
    // Pixels that differ from the background right of the box.
    const auto inked = [&](bool caption) {
        CTreeListItemCheckBox cell;
        cell.SetShowCaption(caption);
        // The image is one row tall and white, so any non-white pixel right of the box is ink
        // drawn by paint.
        QImage image(200, kTreeRowHeight, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.font = tree_->font();
        option.palette = tree_->palette();
        option.state = QStyle::State_Enabled;
        option.widget = tree_;
        cell.paint(&painter, option, at);
        painter.end();
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            // Counting starts 2 pixels right of the box's right edge, so the box's own frame is
            // not counted.
            for (int x = CTreeListItemCheckBox::BoxRect(image.rect()).right() + 2; x < image.width(); ++x) {
                count += image.pixel(x, y) != QColor(Qt::white).rgb() ? 1 : 0;
            }
        }
        return count;
    };
    EXPECT_EQ(inked(false), 0);
    // With the caption shown, its text must leave more than 20 inked pixels.
    EXPECT_GT(inked(true), 20);
}

TEST_F(TreeListTest, DisabledTreeIgnoresKeysAndClicks) {
    // a.com/h1 starts with DDNS off, so any toggle would show.
    Fill(Model({"a.com"}, 2));
    QSignalSpy changed(tree_, &CTreeListCtrl::Changed);
    tree_->setCurrentIndex(Index(0, 1));
    tree_->setEnabled(false);
    QTest::keyClick(tree_, Qt::Key_Space);
    const QRect box = tree_->visualRect(Index(0, 1, kColUseDdns));
    QTest::mouseClick(tree_->viewport(), Qt::LeftButton, {}, QPoint(box.left() + 12, box.center().y()));
    // Neither the Space key nor the click on the box may change it while the tree is disabled.
    EXPECT_FALSE(tree_->Read().groups[0].hosts[1].useDdns);
    EXPECT_EQ(changed.count(), 0);
}

// At the tree's size hint every text fits its column and every row its height.
void CheckNoTextIsCut() {
    // Runs only in the child process, where QT_SCALE_FACTOR is set before the application is made.
    App();
    QWidget window;
    auto* tree = new CTreeListCtrl(&window);
    // A long zone name, the widest dotted address and non-Latin box captions give wide texts in
    // each column.
    DomainTreeModel model = Model({"a-long-zone-name.example.com", "b.com"}, 4);
    model.groups[0].hosts[1].address = "255.255.255.255";
    model.useDdnsText = "使用动态解析";
    model.notLocalText = "不指向本机";
    tree->Refill(model);
    // The tree is sized to its own size hint, and the check is that this hint leaves room for
    // every text.
    tree->resize(tree->sizeHint());
    window.show();
    QCoreApplication::processEvents();
    // Confirms the factor took effect: the widget's pixel ratio must equal the factor in the
    // environment.
    EXPECT_DOUBLE_EQ(tree->devicePixelRatioF(), std::atof(std::getenv("QT_SCALE_FACTOR")));
    QStyleOptionViewItem option;
    option.font = tree->font();
    for (int g = 0; g < tree->model()->rowCount(); ++g) {
        const QModelIndex group = tree->model()->index(g, 0);
        std::vector<QModelIndex> rows = {group};
        for (int h = 0; h < tree->model()->rowCount(group); ++h) {
            rows.push_back(tree->model()->index(h, 0, group));
        }
        for (const QModelIndex& row : rows) {
            // Group rows are checked only in their first column; host rows in all kColumnCount
            // columns.
            const int columns = row.parent().isValid() ? kColumnCount : 1;
            for (int c = 0; c < columns; ++c) {
                const QModelIndex at = row.siblingAtColumn(c);
                const QSize need = tree->itemDelegateForIndex(at)->sizeHint(option, at);
                // The first column's room is the split position less 16; the other columns use
                // their width.
                const int room = c == 0 ? tree->Split() - 16 : tree->columnWidth(c);
                EXPECT_LE(need.width(), room) << at.data().toString().toStdString();
                // Each cell's needed height must also fit the height its row is drawn with.
                EXPECT_LE(need.height(), tree->visualRect(at).height());
            }
        }
    }
}

// Each scale factor runs in a child process of this test (the factor is read when the application starts).
TEST(TreeListScale, NoTextIsCutAtScaleFactors) {
    // In the child the check runs directly, and its result goes back to the parent through exit
    // code and output.
    if (std::getenv("RAVEL_TREE_SCALE_CHILD") != nullptr) {
        CheckNoTextIsCut();
        return;
    }
    for (const char* factor : {"1", "1.5", "2"}) {
        SCOPED_TRACE(factor);
        std::string output;
        // /proc/self/exe links to this running test binary, so the child runs the same build.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // The filter runs only this test in the child; the two variables set the scale factor and
        // mark the process as the child.
        const int rc =
            test::RunCommand({self, "--gtest_filter=TreeListScale.NoTextIsCutAtScaleFactors"}, &output,
                             {std::string("QT_SCALE_FACTOR=") + factor, "RAVEL_TREE_SCALE_CHILD=1"});
        EXPECT_EQ(rc, 0) << output;
        // A filter that matched nothing would also exit with 0, so the output must show that one
        // test ran and passed.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace ravel::window
