/*
 * Shows and edits the program's options in a dialog whose texts, values and connection list all
 * come from IOptionsDialog::Open, and every call into that logic runs inside gate_->Use, where a
 * false return abandons the step. OK merges the boxes and the log size into the fields as opened
 * and hands them to Store; a refusal keeps the dialog open with the message. Switching the
 * run-as-service box is asynchronous: StartToggle begins it, SetWaiting disables the inputs, and
 * the toggle's notice is queued to the GUI thread through the shared Mailbox so that
 * OnOutcomeNotice can take the outcome and ShowOutcome applies it. waiting_ lets only one toggle
 * run at a time.
 */
#include "client/window/options_dlg.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "client/window/qt_text.h"
#include "client/window/skin.h"

namespace ravel::window {
namespace {

// The order here must match the values array in the constructor, which pairs them by index; each
// box is later found again by its id as object name.
constexpr uint32_t kBoxIds[] = {kOptAutoRun,  kOptRunAsService, kOptIsLog,       kOptAutoLogin,
                                kOptAutoDial, kOptVersionCheck, kOptAutoMinimize};

}  // namespace

// Where the toggle's notice finds the dialog: made and read on the GUI thread only; the notice (any thread)
// only holds it.
struct COptionsDlg::Mailbox {
    // A QPointer turns null once the dialog is destroyed, which is what the queued call checks
    // before touching it.
    QPointer<COptionsDlg> dialog;
};

COptionsDlg::COptionsDlg(IOptionsDialog& logic, std::shared_ptr<CDialogGate> gate, QWidget* parent)
    : QDialog(parent), logic_(logic), gate_(std::move(gate)), mailbox_(std::make_shared<Mailbox>()) {
    setObjectName("139");
    if (const CSkinDialog* skin = CSkinDialog::Current()) {
        skin->Apply(this);
    }
    // Set before the notice is handed to the logic, so a notice that arrives at once already finds
    // the dialog.
    mailbox_->dialog = this;
    // The notice comes on the toggle's thread: it only queues a call to the GUI thread, where the dialog is
    // looked up (gone: nothing happens).
    std::function<void()> notice = [mailbox = mailbox_] {
        // Qt owns the queued call's slot object (the analyser does not see it being freed).
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [mailbox] {
                if (mailbox->dialog) {
                    mailbox->dialog->OnOutcomeNotice();
                }
            },
            Qt::QueuedConnection);
    };
    OptionsDisplay display;
    // Opening and registering the notice happen in one gated call, so no outcome can come between
    // them unseen.
    gate_->Use([&] {
        display = logic_.Open();
        logic_.SetOutcomeNotice(std::move(notice));
    });
    yesButton_ = Q(display.yesButton);
    noButton_ = Q(display.noButton);
    opened_ = display.fields;
    autoRunEnabled_ = display.autoRunEnabled;
    setWindowTitle(Q(display.title));
    // A linear search of the display's texts; an id with no entry yields an empty string, so that
    // control shows no text.
    auto textOf = [&display](uint32_t id) {
        for (const auto& [control, text] : display.controlTexts) {
            if (control == id) {
                return Q(text);
            }
        }
        return QString();
    };

    auto* layout = new QVBoxLayout(this);
    const OptionsFields& f = display.fields;
    const bool values[] = {f.autoRun,    f.runAsService,     f.isLog,       f.autoLogin,
                           f.isAutoDial, f.autoVersionCheck, f.autoMinimize};
    for (size_t i = 0; i < std::size(kBoxIds); ++i) {
        auto* box = new QCheckBox(textOf(kBoxIds[i]), this);
        box->setObjectName(QString::number(kBoxIds[i]));
        box->setAccessibleName(Plain(box->text()));
        box->setChecked(values[i]);
        layout->addWidget(box);
        inputs_.push_back(box);
        // The outcome line and the command field sit directly under the service box in the layout
        // and stay hidden until ShowOutcome gives them text.
        if (kBoxIds[i] == kOptRunAsService) {
            // Clicked, not toggled: the box's state changes only by the user and by the outcome.
            connect(box, &QCheckBox::clicked, this, &COptionsDlg::OnServiceClicked);
            serviceOutcome_ = new QLabel(this);
            serviceOutcome_->setObjectName("serviceOutcome");
            serviceOutcome_->setTextFormat(Qt::PlainText);
            serviceOutcome_->setWordWrap(true);
            serviceOutcome_->hide();
            layout->addWidget(serviceOutcome_);
            rootCommand_ = new QLineEdit(this);
            rootCommand_->setObjectName("rootCommand");
            rootCommand_->setReadOnly(true);  // to be copied into a terminal
            rootCommand_->setAccessibleName(box->accessibleName());
            rootCommand_->hide();
            layout->addWidget(rootCommand_);
        }
    }
    Box(kOptAutoRun)->setEnabled(autoRunEnabled_);
    if (!display.autoRunNote.empty()) {
        auto* note = new QLabel(Q(display.autoRunNote), this);
        note->setObjectName("autoRunNote");
        note->setTextFormat(Qt::PlainText);
        layout->addWidget(note);
    }

    auto* form = new QFormLayout;
    maxLog_ = new QLineEdit(QString::number(f.maxLog), this);
    maxLog_->setObjectName(QString::number(kOptMaxLog));
    // At most three digits, so the field holds 0 to 999 or is empty; the empty case reaches
    // ReadFields as a failed number.
    maxLog_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}"), maxLog_));
    maxLog_->setAccessibleName(Plain(Q(display.maxLogLabel)));
    auto* maxLogLabel = new QLabel(Q(display.maxLogLabel), this);
    maxLogLabel->setBuddy(maxLog_);
    form->addRow(maxLogLabel, maxLog_);
    inputs_.push_back(maxLog_);
    auto* server = new QLineEdit(Q(display.serverAddress), this);
    server->setObjectName(QString::number(kOptServerAddress));
    server->setMaxLength(15);
    server->setReadOnly(true);  // shown only, never stored
    server->setAccessibleName(Plain(Q(display.serverAddressLabel)));
    auto* serverLabel = new QLabel(Q(display.serverAddressLabel), this);
    serverLabel->setBuddy(server);
    form->addRow(serverLabel, server);
    layout->addLayout(form);

    connections_ = new QListWidget(this);
    connections_->setObjectName(QString::number(kOptConnections));
    connections_->setAccessibleName(Plain(textOf(kOptAutoDial)));
    for (const std::string& name : display.connections) {
        connections_->addItem(Q(name));
    }
    // Room for about five rows: with a row hint of 18 px the list gets at most 18 * 5 + 4 = 94 px;
    // with no rows the hint is not positive and 90 px is used.
    connections_->setMaximumHeight(
        connections_->sizeHintForRow(0) > 0 ? connections_->sizeHintForRow(0) * 5 + 4 : 90);
    layout->addWidget(connections_);
    // Everything in inputs_ is disabled while a toggle is pending; Cancel is not in the list and
    // stays usable.
    inputs_.push_back(connections_);
    auto* chooseRow = new QHBoxLayout;
    auto* choose = new QPushButton(textOf(kOptChooseConnection), this);
    choose->setObjectName(QString::number(kOptChooseConnection));
    choose->setAccessibleName(Plain(choose->text()));
    choose->setAutoDefault(false);
    chosen_ = new QLabel(Q(display.chosenConnection), this);
    chosen_->setObjectName(QString::number(kOptChosenConnection));
    chosen_->setTextFormat(Qt::PlainText);
    chosen_->setAccessibleName(chosen_->text());
    chooseRow->addWidget(choose);
    chooseRow->addWidget(chosen_, 1);
    layout->addLayout(chooseRow);
    inputs_.push_back(choose);
    connect(choose, &QPushButton::clicked, this, &COptionsDlg::OnChoose);

    message_ = new QLabel(this);
    message_->setObjectName("message");
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->hide();
    layout->addWidget(message_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    ok_ = new QPushButton(textOf(kOptOk), this);
    ok_->setObjectName(QString::number(kOptOk));
    ok_->setAccessibleName(Plain(ok_->text()));
    ok_->setDefault(true);
    auto* cancel = new QPushButton(textOf(kOptCancel), this);
    cancel->setObjectName(QString::number(kOptCancel));
    cancel->setAccessibleName(Plain(cancel->text()));
    cancel->setAutoDefault(false);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    inputs_.push_back(ok_);
    connect(ok_, &QPushButton::clicked, this, &COptionsDlg::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // finished comes on both accept and reject, so the notice is cleared however the dialog
    // closes.
    connect(this, &QDialog::finished, this, [this] {
        // Gone with the window: a later outcome finds no dialog. (The controller clears it as well once its
        // wait has ended.)
        gate_->Use([this] { logic_.SetOutcomeNotice({}); });
    });

    // The order of the layout, which Tab follows: the boxes, the edits, the list, its button, OK, Cancel.
    QWidget* order[] = {Box(kOptAutoRun),
                        Box(kOptRunAsService),
                        rootCommand_,
                        Box(kOptIsLog),
                        Box(kOptAutoLogin),
                        Box(kOptAutoDial),
                        Box(kOptVersionCheck),
                        Box(kOptAutoMinimize),
                        maxLog_,
                        server,
                        connections_,
                        choose,
                        ok_,
                        cancel};
    // Chains neighbours pairwise: fourteen widgets give thirteen setTabOrder calls.
    for (size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
}

COptionsDlg::~COptionsDlg() = default;

// Looks only at direct children by object name; the boxes are created with this dialog as parent,
// so they are found there.
QCheckBox* COptionsDlg::Box(uint32_t id) const {
    return findChild<QCheckBox*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

OptionsFields COptionsDlg::ReadFields() const {
    // Starting from opened_ keeps the fields this dialog does not edit, and the connection chosen
    // through OnChoose, in what is stored.
    OptionsFields f = opened_;
    f.autoRun = Box(kOptAutoRun)->isChecked();
    f.runAsService = Box(kOptRunAsService)->isChecked();
    f.isLog = Box(kOptIsLog)->isChecked();
    f.autoLogin = Box(kOptAutoLogin)->isChecked();
    f.isAutoDial = Box(kOptAutoDial)->isChecked();
    f.autoVersionCheck = Box(kOptVersionCheck)->isChecked();
    f.autoMinimize = Box(kOptAutoMinimize)->isChecked();
    bool number = false;
    const int maxLog = maxLog_->text().toInt(&number);
    // An empty field fails toInt, so -1 is sent and Store is left to refuse it.
    f.maxLog = number ? maxLog : -1;  // empty: refused as out of range
    return f;
}

void COptionsDlg::OnOk() {
    const OptionsFields fields = ReadFields();
    OptionsStoreResult result;
    // When the gate does not run the call, nothing is stored and the dialog stays as it is.
    if (!gate_->Use([&] { result = logic_.Store(fields); })) {
        return;
    }
    if (!result.stored) {
        message_->setText(Q(result.message));
        message_->show();
        // The focus goes to the log size, the field the message refers to when the store is
        // refused.
        maxLog_->setFocus();
        return;
    }
    accept();
}

void COptionsDlg::OnChoose() {
    const int index = connections_->currentRow();
    if (index < 0) {
        return;  // nothing selected: nothing changes
    }
    std::string name;
    if (!gate_->Use([&] { name = logic_.ChooseConnection(index); })) {
        return;
    }
    // Recorded in opened_ so that a later OK stores the chosen index through ReadFields.
    opened_.defaultAutoDial = index;
    chosen_->setText(Q(name));
    chosen_->setAccessibleName(chosen_->text());
}

void COptionsDlg::OnServiceClicked(bool on) {
    // The box shows the asked state only once the toggle took it; until then it keeps the old one.
    Box(kOptRunAsService)->setChecked(!on);
    StartToggle(on, false);
}

void COptionsDlg::StartToggle(bool on, bool confirmed) {
    // A second request while one is pending is ignored; the box keeps the state OnServiceClicked
    // restored.
    if (waiting_) {
        return;
    }
    ToggleStartResult start;
    if (!gate_->Use([&] { start = logic_.BeginServiceToggle(on, confirmed); })) {
        return;
    }
    switch (start.kind) {
        case ToggleStart::Started:
            // Only here does the box show the asked state, and the inputs stay disabled until the
            // outcome's notice arrives.
            Box(kOptRunAsService)->setChecked(on);
            SetWaiting(true);
            break;
        case ToggleStart::Finished:
            // The toggle ended at once, so its outcome is shown without waiting.
            ShowOutcome(start.outcome);
            break;
        case ToggleStart::Busy:
            // Busy changes nothing: the box keeps its restored old state.
            break;
        case ToggleStart::NeedsConfirmation: {
            auto* question = new QMessageBox(QMessageBox::Question, windowTitle(), Q(start.question),
                                             QMessageBox::Yes | QMessageBox::No, this);
            question->setObjectName("question");
            question->setDefaultButton(QMessageBox::No);
            // The answers in the program's language, not the toolkit's.
            if (!yesButton_.isEmpty()) {
                question->button(QMessageBox::Yes)->setText(yesButton_);
            }
            if (!noButton_.isEmpty()) {
                question->button(QMessageBox::No)->setText(noButton_);
            }
            question->setAttribute(Qt::WA_DeleteOnClose);
            connect(question, &QMessageBox::finished, this, [this, on](int answer) {
                if (answer == QMessageBox::Yes) {
                    StartToggle(on, true);
                }
            });
            question_ = question;
            // open() does not block; Yes calls StartToggle again with confirmed set, while No or
            // closing the question leaves everything as it was, and WA_DeleteOnClose frees the box
            // afterwards.
            question->open();
            break;
        }
    }
}

void COptionsDlg::OnOutcomeNotice() {
    std::optional<ServiceToggleOutcome> outcome;
    // A notice with no outcome to take leaves the dialog waiting.
    if (!gate_->Use([&] { outcome = logic_.TakeOutcome(); }) || !outcome) {
        return;
    }
    SetWaiting(false);
    ShowOutcome(*outcome);
}

void COptionsDlg::ShowOutcome(const ServiceToggleOutcome& outcome) {
    // Used both for an outcome that came at once and for one that came later, so the box follows
    // the outcome rather than the click.
    Box(kOptRunAsService)->setChecked(outcome.runAsService);
    autoRunEnabled_ = outcome.autoRunEnabled;
    QCheckBox* autoRun = Box(kOptAutoRun);
    if (!autoRunEnabled_) {
        autoRun->setChecked(false);  // a service-run account does not use the autostart entry
    }
    // For example, an outcome with autoRunEnabled false leaves the autostart box unchecked and
    // disabled, and it stays so once waiting ends.
    autoRun->setEnabled(autoRunEnabled_ && !waiting_);
    serviceOutcome_->setText(Q(outcome.text));
    serviceOutcome_->setVisible(!outcome.text.empty());
    rootCommand_->setText(Q(outcome.rootCommand));
    rootCommand_->setVisible(!outcome.rootCommand.empty());
}

void COptionsDlg::SetWaiting(bool waiting) {
    waiting_ = waiting;
    for (QWidget* input : inputs_) {
        input->setEnabled(!waiting);
    }
    // Overrides the loop above for the autostart box, which stays disabled after waiting whenever
    // the outcome forbade it.
    Box(kOptAutoRun)->setEnabled(autoRunEnabled_ && !waiting);
    if (waiting) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
    }
}

}  // namespace ravel::window
