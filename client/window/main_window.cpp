/*
 * Builds and drives the client's main window. A header of status lines, the purchase link and
 * buttons sits above a body that stacks the domain tree and the login frame in one grid cell, and
 * ShowPanel chooses which panel's controls are visible. Controls are registered in controls_ under
 * numeric ids that also become their object names: the controller's calls address widgets by id,
 * and clicks go back as host_.Command(id). Header and body are placed by hand in PlaceRegions, so
 * UpdateMinimum must run after any change to their contents. Visibility changes reach
 * visibilityNotice_ once per change through AnnounceVisibility.
 */
#include "client/window/main_window.h"

#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QWheelEvent>

#include "client/window/skin.h"
#include "client/window/trans_label.h"
#include "client/window/tree_list.h"

namespace ravel::window {
namespace {

constexpr uint32_t kCtlTree = 1002;
constexpr uint32_t kCtlExit = 1003;
constexpr uint32_t kCtlPassword = 1013;
constexpr uint32_t kCtlRemember = 1014;
constexpr uint32_t kCtlCaption = 1018;
constexpr uint32_t kCtlStatus = 1021;
constexpr uint32_t kCtlUser = 1022;
constexpr uint32_t kCtlAddress = 1023;
constexpr uint32_t kCtlPrompt = 1044;
constexpr uint32_t kCtlUserLabel = 1045;
constexpr uint32_t kCtlPasswordLabel = 1046;
constexpr uint32_t kCtlLoginFrame = 1053;
constexpr uint32_t kCtlUserCaption = 1072;
constexpr uint32_t kCtlAddressCaption = 1073;
constexpr uint32_t kCtlStatusCaption = 1075;

// UpdateMinimum divides by this share and by its complement, so it must stay strictly between 0
// and 1.
constexpr double kHeaderShare = 0.30;  // the upper region's share of the client height
constexpr int kSideGap = 2;
constexpr int kBottomGap = 15;

const QColor kPurchaseColour(0, 100, 150);

// "&Login " becomes "Login": the mnemonic marker and the edge spaces go.
QString Plain(QString text) {
    return text.remove('&').trimmed();
}

}  // namespace

// ---- CUserCombo ------------------------------------------------------------------------------------------

CUserCombo::CUserCombo(QWidget* parent) : QComboBox(parent) {
    // With NoInsert, typed names are never added as list entries.
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    connect(this, &QComboBox::activated, this, &CUserCombo::OnActivated);
}

void CUserCombo::OnActivated(int index) {
    // Only a key or wheel step onto the last entry, while HasClearEntry holds, is undone by going
    // back to the index from before the event; a mouse choice of that entry still emits Chosen.
    if (stepping_ && HasClearEntry() && index == count() - 1) {
        // Keys or the wheel reached the clear entry: step back, nothing is cleared.
        setCurrentIndex(settled_);
        return;
    }
    emit Chosen();
}

void CUserCombo::keyPressEvent(QKeyEvent* event) {
    // The index is saved before the base handler may move it and emit activated; stepping_ is true
    // only for the length of that call.
    settled_ = currentIndex();
    stepping_ = true;
    QComboBox::keyPressEvent(event);
    stepping_ = false;
}

void CUserCombo::wheelEvent(QWheelEvent* event) {
    settled_ = currentIndex();
    stepping_ = true;
    QComboBox::wheelEvent(event);
    stepping_ = false;
}

// ---- CLinkButton -----------------------------------------------------------------------------------------

CLinkButton::CLinkButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    setForegroundRole(QPalette::Link);
}

bool CLinkButton::event(QEvent* event) {
    // Accepting the override makes Qt deliver Return or Enter to this button as a key press,
    // instead of firing the window's Enter shortcut (PressEnter).
    if (event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->accept();  // Enter clicks the focused link, not the window's login
            return true;
        }
    }
    return QPushButton::event(event);
}

void CLinkButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

// ---- menus -----------------------------------------------------------------------------------------------

void FillMenu(QMenu* menu, const std::vector<MenuItem>& items,
              const std::function<void(uint32_t)>& onCommand) {
    // Recursive: an item with children becomes a submenu and its id is ignored, a childless item
    // with id 0 becomes a separator, and any other item becomes an action. An icon is set only
    // when its resource file exists.
    for (const MenuItem& item : items) {
        const QString text = QString::fromStdString(item.text);
        QIcon icon;
        if (!item.bitmap.empty()) {
            const QString art = ":/art/" + QString::fromStdString(item.bitmap) + ".svg";
            if (QFile::exists(art)) {
                icon = QIcon(art);
            }
        }
        if (!item.children.empty()) {
            QMenu* sub = menu->addMenu(icon, text);
            FillMenu(sub, item.children, onCommand);
        } else if (item.id == 0) {
            menu->addSeparator();
        } else {
            QAction* action = menu->addAction(icon, text);
            action->setData(item.id);
            const uint32_t id = item.id;
            // With menu as the context object, the connection goes away with the menu.
            QObject::connect(action, &QAction::triggered, menu, [onCommand, id] { onCommand(id); });
        }
    }
}

// ---- CMainWindow -----------------------------------------------------------------------------------------

const std::vector<uint32_t>& CMainWindow::PanelControls(Panel panel) {
    // ShowPanel dereferences Control(id) for every id listed here, so each id must be registered
    // in controls_. Controls in neither list, such as the status lines and the Options, Log, About
    // and Exit buttons, are never touched by a panel switch.
    static const std::vector<uint32_t> login = {kCtlPrompt,    kCtlUserLabel,    kCtlPasswordLabel,
                                                kCmdUserCombo, kCtlPassword,     kCtlRemember,
                                                kCmdLogin,     kCmdRegisterLink, kCtlLoginFrame};
    // The all-domains box belongs with the tree it switches: shown on the account panel only.
    static const std::vector<uint32_t> account = {kCmdRelogin, kCtlCaption,    kCmdRefresh,
                                                  kCmdSave,    kCmdAllDomains, kCtlTree};
    return panel == Panel::Login ? login : account;
}

CMainWindow::CMainWindow(HostLink host, QWidget* parent) : QMainWindow(parent), host_(std::move(host)) {
    setObjectName("102");
    setWindowRole("TarselFree");  // marks the client's main window for the suite's other programs (X11)
    // The skin is applied after Build, so every control it could style exists by then.
    Build();
    if (const CSkinDialog* skin = CSkinDialog::Current()) {
        skin->Apply(this);
    }
    const QString icon = QString::fromStdString(host_.ProgramFolder()) + "/skin/TarselFree.ico";
    if (QFile::exists(icon)) {
        setWindowIcon(QIcon(icon));
    }
    ShowPanel(Panel::Login);
    resize(560, 420);
    UpdateMinimum();
}

CMainWindow::~CMainWindow() = default;

// Buttons created with action true ignore clicks while busy_ is set; the others always send their
// command.
QPushButton* CMainWindow::AddButton(uint32_t id, bool action, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setAutoDefault(false);
    controls_[id] = button;
    connect(button, &QPushButton::clicked, this, [this, id, action] {
        if (action && busy_) {
            return;  // a long action runs: repeated presses are ignored
        }
        host_.Command(id);
    });
    return button;
}

QLabel* CMainWindow::AddLabel(uint32_t id, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    controls_[id] = label;
    return label;
}

void CMainWindow::Build() {
    central_ = new QWidget(this);
    setCentralWidget(central_);
    header_ = new QWidget(central_);
    body_ = new QWidget(central_);

    // The upper region: status lines, the purchase link, the buttons.
    auto* grid = new QGridLayout(header_);
    grid->setContentsMargins(8, 6, 8, 4);
    grid->setVerticalSpacing(2);
    // Rows 0 to 2 hold the caption and value pairs, row 3 the buttons and row 4 the tree caption
    // and the all-domains box.
    const std::pair<uint32_t, uint32_t> lines[] = {
        {kCtlUserCaption, kCtlUser}, {kCtlStatusCaption, kCtlStatus}, {kCtlAddressCaption, kCtlAddress}};
    int row = 0;
    for (const auto& [caption, value] : lines) {
        QLabel* name = AddLabel(caption, header_);
        QLabel* text = AddLabel(value, header_);
        text->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
        text->setFocusPolicy(Qt::TabFocus);
        grid->addWidget(name, row, 0);
        grid->addWidget(text, row, 1);
        ++row;
    }
    purchase_ = new PLTransLabel(header_);
    purchase_->setObjectName(QString::number(kCmdPurchaseLink));
    purchase_->SetTextColor(kPurchaseColour);
    purchase_->SetCursor(Qt::PointingHandCursor);
    purchase_->SetOpener([this](const QString&) { host_.Command(kCmdPurchaseLink); });
    controls_[kCmdPurchaseLink] = purchase_;
    // The link spans columns 2 and 3 of the first status row, right-aligned.
    grid->addWidget(purchase_, 0, 2, 1, 2, Qt::AlignRight);
    grid->setColumnStretch(1, 1);

    auto* buttons = new QHBoxLayout;
    for (const uint32_t id : {kCmdRelogin, kCmdRefresh, kCmdSave}) {
        buttons->addWidget(AddButton(id, true, header_));
    }
    buttons->addStretch(1);
    for (const uint32_t id : {kCmdOptions, kCmdLog, kCmdAbout, kCtlExit}) {
        buttons->addWidget(AddButton(id, false, header_));
    }
    grid->addLayout(buttons, 3, 0, 1, 4);
    QLabel* caption = AddLabel(kCtlCaption, header_);
    grid->addWidget(caption, 4, 0, 1, 2);
    allDomains_ = new QCheckBox(header_);
    controls_[kCmdAllDomains] = allDomains_;
    // The switch reaches the tree at once, as the user's edit of every host's first box (a later refill
    // keeps the user's edits), then the controller hears of it.
    connect(allDomains_, &QCheckBox::clicked, this, [this](bool checked) {
        tree_->SetAllFirstBoxes(checked);
        host_.Command(kCmdAllDomains);
    });
    grid->addWidget(allDomains_, 4, 2, 1, 2, Qt::AlignRight);

    // The lower region: the tree, or the login controls in their frame.
    auto* stack = new QGridLayout(body_);
    stack->setContentsMargins(0, 0, 0, 0);
    // The tree and the login frame share cell 0,0; ShowPanel keeps only one of them visible.
    tree_ = new CTreeListCtrl(body_);
    controls_[kCtlTree] = tree_;
    stack->addWidget(tree_, 0, 0);

    loginFrame_ = new QFrame(body_);
    loginFrame_->setFrameShape(QFrame::StyledPanel);
    controls_[kCtlLoginFrame] = loginFrame_;
    stack->addWidget(loginFrame_, 0, 0);
    loginGrid_ = new QGridLayout(loginFrame_);
    QLabel* prompt = AddLabel(kCtlPrompt, loginFrame_);
    loginGrid_->addWidget(prompt, 0, 0, 1, 2);
    QLabel* userLabel = AddLabel(kCtlUserLabel, loginFrame_);
    combo_ = new CUserCombo(loginFrame_);
    controls_[kCmdUserCombo] = combo_;
    userLabel->setBuddy(combo_);
    loginGrid_->addWidget(userLabel, 1, 0);
    loginGrid_->addWidget(combo_, 1, 1);
    // The second argument tells the controller whether a list entry was chosen or the name was
    // typed.
    connect(combo_, &CUserCombo::Chosen, this, [this] { host_.Command(kCmdUserCombo, kComboSelected); });
    connect(combo_->lineEdit(), &QLineEdit::textEdited, this, [this] {
        // loginEdits_ counts the user's edits to name, password and remember; SetLoginFields
        // compares it with the count taken at the last read.
        ++loginEdits_;
        host_.Command(kCmdUserCombo, kComboEdited);
    });
    QLabel* passwordLabel = AddLabel(kCtlPasswordLabel, loginFrame_);
    password_ = new QLineEdit(loginFrame_);
    password_->setEchoMode(QLineEdit::Password);
    controls_[kCtlPassword] = password_;
    connect(password_, &QLineEdit::textEdited, this, [this] { ++loginEdits_; });
    passwordLabel->setBuddy(password_);
    loginGrid_->addWidget(passwordLabel, 2, 0);
    loginGrid_->addWidget(password_, 2, 1);
    remember_ = new QCheckBox(loginFrame_);
    controls_[kCtlRemember] = remember_;
    connect(remember_, &QCheckBox::clicked, this, [this] { ++loginEdits_; });
    loginGrid_->addWidget(remember_, 3, 1);
    QPushButton* login = AddButton(kCmdLogin, true, loginFrame_);
    auto* link = new CLinkButton(loginFrame_);
    controls_[kCmdRegisterLink] = link;
    connect(link, &QPushButton::clicked, this, [this] { host_.Command(kCmdRegisterLink); });
    loginGrid_->addWidget(link, 4, 0);
    loginGrid_->addWidget(login, 4, 1, Qt::AlignRight);
    loginGrid_->setColumnStretch(1, 1);
    loginGrid_->setRowStretch(5, 1);

    // Object names are set only after every control is registered, as the decimal id, e.g. "1002"
    // for the tree.
    for (auto& [id, widget] : controls_) {
        widget->setObjectName(QString::number(id));
    }
    // Tab order: the login fields first, then the header's controls.
    QWidget::setTabOrder(combo_, password_);
    QWidget::setTabOrder(password_, remember_);
    QWidget::setTabOrder(remember_, login);
    QWidget::setTabOrder(login, link);

    // Enter logs in from the login panel (only there: the account panel's Enter belongs to the tree).
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        // A window shortcut fires wherever the focus is in this window; ShowPanel enables it only
        // on the login panel.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &CMainWindow::PressEnter);
        enterKeys_.push_back(shortcut);
    }
    UpdateNames();
}

void CMainWindow::PressEnter() {
    // The busy check keeps Enter from repeating a login that is still running, as the action
    // buttons do.
    if (panel_ == Panel::Login && !busy_) {
        host_.Command(kCmdLogin);
    }
}

void CMainWindow::Name(QWidget* widget, const QString& name) {
    if (widget != nullptr) {
        widget->setAccessibleName(name);
    }
}

void CMainWindow::UpdateNames() {
    // Every control carries an accessible name: its own text, or the text of the label beside it.
    auto textOf = [this](uint32_t id) {
        QWidget* w = Control(id);
        if (auto* label = qobject_cast<QLabel*>(w)) {
            return Plain(label->text());
        }
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            return Plain(button->text());
        }
        return QString();
    };
    auto nameOr = [](const QString& text, const char* fallback) {
        return text.isEmpty() ? QString(fallback) : text;
    };
    // Order matters: each control first takes its own text, then the fields take the text of the
    // label beside them or a fixed name, and any control still unnamed gets its id, e.g. an Exit
    // button with no text is named "1003".
    for (auto& [id, widget] : controls_) {
        const QString own = textOf(id);
        if (!own.isEmpty()) {
            Name(widget, own);
        }
    }
    Name(combo_, nameOr(textOf(kCtlUserLabel), "User name"));
    Name(password_, nameOr(textOf(kCtlPasswordLabel), "Password"));
    Name(tree_, nameOr(textOf(kCtlCaption), "Domains"));
    Name(loginFrame_, nameOr(textOf(kCtlPrompt), "Login"));
    Name(Control(kCtlUser), nameOr(textOf(kCtlUserCaption), "User"));
    Name(Control(kCtlStatus), nameOr(textOf(kCtlStatusCaption), "Status"));
    Name(Control(kCtlAddress), nameOr(textOf(kCtlAddressCaption), "Address"));
    for (auto& [id, widget] : controls_) {
        if (widget->accessibleName().isEmpty()) {
            Name(widget, QString::number(id));
        }
    }
}

QWidget* CMainWindow::Control(uint32_t id) const {
    const auto found = controls_.find(id);
    return found != controls_.end() ? found->second : nullptr;
}

void CMainWindow::ShowPanel(Panel panel) {
    // A switch counts on any panel change, or while the panel has not yet taken the focus since
    // construction.
    const bool switched = panel != panel_ || !panelFocused_;
    panel_ = panel;
    const Panel other = panel == Panel::Login ? Panel::Account : Panel::Login;
    for (const uint32_t id : PanelControls(other)) {
        Control(id)->setVisible(false);
    }
    for (const uint32_t id : PanelControls(panel)) {
        // hiddenByCaller_[id] reads false for a control the caller never hid, so such controls are
        // shown.
        Control(id)->setVisible(!hiddenByCaller_[id]);
    }
    for (QShortcut* key : enterKeys_) {
        key->setEnabled(panel == Panel::Login);
    }
    UpdateMinimum();
    // A new panel takes the keys at its first field (typing would otherwise go to a status line, or to a
    // control the switch hid); the redraws that show the same panel again leave the focus where it is.
    if (switched) {
        FocusPanel();
    }
}

void CMainWindow::FocusPanel() {
    panelFocused_ = true;
    if (panel_ == Panel::Account) {
        tree_->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The user name; with the fields locked, the login button.
    for (QWidget* field : {static_cast<QWidget*>(combo_), Control(kCmdLogin)}) {
        if (field->isEnabled()) {
            field->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void CMainWindow::SetStatusLines(const QString& user, const QString& status, const QString& address) {
    // These casts hold because the three ids were registered through AddLabel.
    static_cast<QLabel*>(Control(kCtlUser))->setText(user);
    static_cast<QLabel*>(Control(kCtlStatus))->setText(status);
    static_cast<QLabel*>(Control(kCtlAddress))->setText(address);
    ++statusDraws_;
    UpdateMinimum();
}

void CMainWindow::SetDomainTree(const DomainTreeModel& model) {
    tree_->Refill(model);
}

void CMainWindow::DiscardTreeEdits() {
    tree_->DiscardEdits();
}

void CMainWindow::SetAllDomains(bool checked) {
    allDomains_->setChecked(checked);
}

void CMainWindow::SetUserList(const std::vector<std::string>& names) {
    // The typed text survives the refill, but with no entry selected; the signal blocker keeps the
    // refill from sending commands to the controller. An empty list clears the text too.
    const QString edited = combo_->currentText();
    const QSignalBlocker quiet(combo_);
    combo_->clear();
    for (const std::string& name : names) {
        combo_->addItem(QString::fromStdString(name));
    }
    combo_->setCurrentIndex(-1);
    combo_->setEditText(names.empty() ? QString() : edited);
}

void CMainWindow::SetLoginFields(const LoginFields& fields) {
    // The controller writes what it made of the fields it read last; the user may have typed on since.
    // Its values are then older than the ones shown, and the read that follows the later typing brings
    // a write of its own.
    if (loginEdits_ != loginEditsRead_) {
        return;
    }
    const QSignalBlocker quiet(combo_);
    const QString name = QString::fromStdString(fields.userName);
    // A name missing from the list gives index -1: no entry is selected, yet the text is still
    // shown.
    const int index = combo_->findText(name);
    combo_->setCurrentIndex(index);
    combo_->setEditText(name);
    password_->setText(QString::fromStdString(fields.password));
    remember_->setChecked(fields.rememberPassword);
}

LoginFields CMainWindow::ReadLoginFields() const {
    // This counter is set in a const method, which is why it must be mutable; it marks which edits
    // the controller has now seen.
    loginEditsRead_ = loginEdits_;
    return {combo_->currentText().toStdString(), password_->text().toStdString(), remember_->isChecked()};
}

DomainTreeModel CMainWindow::ReadDomainTree() const {
    return tree_->Read();
}

bool CMainWindow::ReadAllDomains() const {
    return allDomains_->isChecked();
}

void CMainWindow::SetCredentialsEnabled(bool enabled) {
    combo_->setEnabled(enabled);
    password_->setEnabled(enabled);
    remember_->setEnabled(enabled);
    // Locked fields give the keys to the login button.
    if (panel_ == Panel::Login && (focusWidget() == nullptr || !focusWidget()->isEnabled())) {
        FocusPanel();
    }
}

void CMainWindow::SetTitleText(const QString& title) {
    setWindowTitle(title);  // a hidden window stays hidden
}

void CMainWindow::SetControlText(uint32_t id, const QString& text) {
    QWidget* w = Control(id);
    // A link gets its own SetText. Ids that are no link, label or button, such as the tree, the
    // name box, the password edit or the frame, are left alone without renaming or resizing.
    if (auto* link = qobject_cast<PLTransLabel*>(w)) {
        link->SetText(text);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(text);
    } else {
        return;
    }
    UpdateNames();
    UpdateMinimum();
}

void CMainWindow::SetControlVisible(uint32_t id, bool visible) {
    QWidget* w = Control(id);
    if (w == nullptr) {
        return;
    }
    // The wish is remembered for controls of the other panel as well, but only ShowPanel applies
    // it to them when their panel comes.
    hiddenByCaller_[id] = !visible;
    const auto& other = PanelControls(panel_ == Panel::Login ? Panel::Account : Panel::Login);
    if (std::find(other.begin(), other.end(), id) == other.end()) {
        w->setVisible(visible);
    }
    UpdateMinimum();
}

void CMainWindow::SetLinkShade(int grey) {
    // Example: 300 is clamped to 255, drawing the link white.
    const int g = std::clamp(grey, 0, 255);
    purchase_->SetTextColor(QColor(g, g, g));
}

void CMainWindow::AlignLoginButton() {
    // The login button moves under the password edit's left edge.
    if (loginAligned_) {
        return;
    }
    loginAligned_ = true;
    QWidget* login = Control(kCmdLogin);
    loginGrid_->removeWidget(login);
    loginGrid_->addWidget(login, 4, 1, Qt::AlignLeft);
}

void CMainWindow::SetMainMenu(const std::vector<MenuItem>& menu) {
    QMenuBar* bar = menuBar();
    // The bar is rebuilt from scratch: a childless item with an id becomes a direct bar action, a
    // childless id 0 is skipped, since the bar takes no separator, and an item with children
    // becomes a menu.
    bar->clear();
    auto post = [this](uint32_t id) { host_.Command(id); };
    for (const MenuItem& item : menu) {
        if (item.children.empty() && item.id != 0) {
            QAction* action = bar->addAction(QString::fromStdString(item.text));
            const uint32_t id = item.id;
            connect(action, &QAction::triggered, this, [post, id] { post(id); });
            continue;
        }
        if (item.children.empty()) {
            continue;
        }
        QMenu* sub = bar->addMenu(QString::fromStdString(item.text));
        FillMenu(sub, item.children, post);
    }
    UpdateMinimum();
}

void CMainWindow::SetBusy(bool busy) {
    // busy_ blocks only the action buttons and the Enter login; the busy cursor covers the whole
    // window.
    busy_ = busy;
    if (busy) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
    }
}

// ---- visibility --------------------------------------------------------------------------------------

void CMainWindow::SetTrayPresent(bool present) {
    trayPresent_ = present;
}

void CMainWindow::HideWindow() {
    if (trayPresent_) {
        hide();
    } else {
        // With no tray icon to bring it back, the window is minimised rather than hidden.
        showMinimized();  // without a tray a hidden window could not be brought back
    }
}

void CMainWindow::MoveOffScreen() {
    // offScreen_ is consulted only by the first ShowWindow.
    offScreen_ = true;  // started with credentials: the first show centres the window
}

void CMainWindow::ShowWindow() {
    if (!isVisible()) {
        AnnounceVisibility(true);  // what waited for the show is drawn before the size is taken
    }
    if (!everShown_ && offScreen_) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            const QRect area = screen->availableGeometry();
            // The size it will show with: a layout change made while hidden (the account panel after the
            // login) may still have to grow it to its minimum.
            if (layout() != nullptr) {
                layout()->activate();
            }
            // Example: an available area of 1920×1080 at 0,0 and a 560×420 frame move the window
            // to 680,330.
            const QSize frame = size().expandedTo(minimumSizeHint()).expandedTo(minimumSize());
            if (frame != size()) {
                resize(frame);
            }
            move(area.x() + (area.width() - frame.width()) / 2,
                 area.y() + (area.height() - frame.height()) / 2);
            ++centrings_;
        }
    }
    everShown_ = true;
    // showNormal both shows a minimised window and restores it.
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

// Every show or hide path, not only ShowWindow, reaches this override, so the notice always
// follows the real visibility.
void CMainWindow::setVisible(bool visible) {
    if (visible && !isVisible()) {
        AnnounceVisibility(true);
    }
    QMainWindow::setVisible(visible);
    // Also settles a hide that ran inside the announcement of a show.
    AnnounceVisibility(isVisible());
}

void CMainWindow::AnnounceVisibility(bool shown) {
    // Repeated reports of the same state are dropped, so the notice runs once per change.
    if (shown == announcedShown_) {
        return;
    }
    announcedShown_ = shown;
    if (visibilityNotice_) {
        visibilityNotice_(shown);
    }
}

void CMainWindow::closeEvent(QCloseEvent* event) {
    // Closing the window only hides or minimises it.
    event->ignore();  // only the exit command ends the window
    HideWindow();
}

void CMainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The state change is queued so that it runs after this event has returned; without a tray the
    // window stays minimised.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && trayPresent_) {
        // Minimised with a tray to come back from: hidden instead.
        QMetaObject::invokeMethod(this, "HideMinimised", Qt::QueuedConnection);
    }
}

void CMainWindow::HideMinimised() {
    // Clearing the minimised flag lets the next ShowWindow take the plain show() path.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
}

void CMainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();  // Escape closes nothing
        return;
    }
    // Shift+F10 opens the tray menu at a quarter of the window's width and height from its corner,
    // when an opener is set.
    if (event->key() == Qt::Key_F10 && (event->modifiers() & Qt::ShiftModifier) != 0) {
        if (trayMenuOpener_) {
            trayMenuOpener_(mapToGlobal(QPoint(width() / 4, height() / 4)));
        }
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// ---- regions -----------------------------------------------------------------------------------------

void CMainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    PlaceRegions();
}

void CMainWindow::PlaceRegions() {
    const QRect client = central_->rect();
    // Example: a client height of 420 gives a header of 126; the body starts at 126 and is 420 -
    // 126 - 15 = 279 high and 560 - 4 = 556 wide.
    const int top = static_cast<int>(client.height() * kHeaderShare);
    header_->setGeometry(0, 0, client.width(), top);
    body_->setGeometry(kSideGap, top, client.width() - 2 * kSideGap, client.height() - top - kBottomGap);
}

void CMainWindow::UpdateMinimum() {
    header_->layout()->activate();
    body_->layout()->activate();
    const QSize head = header_->layout()->minimumSize();
    const QSize body = body_->layout()->minimumSize();
    // Both regions must fit: a header minimum of 90 needs 90 / 0.3 + 1 = 301, and a body minimum
    // of 200 needs (200 + 15) / 0.7 + 1 = 308, so the minimum height is 308. The + 1 covers the
    // truncation to int.
    const int height = std::max(static_cast<int>(head.height() / kHeaderShare) + 1,
                                static_cast<int>((body.height() + kBottomGap) / (1.0 - kHeaderShare)) + 1);
    const int width = std::max(head.width(), body.width() + 2 * kSideGap);
    // The minimum goes on central_, because no layout of central_ holds the header and the body to
    // report one.
    central_->setMinimumSize(width, height);
    PlaceRegions();
}

}  // namespace ravel::window
