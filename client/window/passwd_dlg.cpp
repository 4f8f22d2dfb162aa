/*
 * Builds the password dialog from texts read once through the gate, then runs a submit-and-poll
 * cycle. OnOk copies the three edits, hands them to Submit through the gate and, when the answer
 * is an empty message, enters the waiting state and calls Poll at once. Poll asks Busy through the
 * gate: while the answer is busy it starts the timer, whose timeouts call Poll again, and once it
 * is not busy it leaves the waiting state and accepts. A refused gate call ends the cycle without
 * closing the dialog. Every close, by accept or by reject, stops the timer and empties the edits.
 */
#include "client/window/passwd_dlg.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "client/window/qt_text.h"
#include "client/window/skin.h"

namespace ravel::window {
namespace {

// Index i of fields_ is the edit of kFieldIds[i]: old, new, confirmation. OnOk reads the passwords
// by these indexes, and Field maps ids back through the same table.
constexpr uint32_t kFieldIds[3] = {kPasswdOld, kPasswdNew, kPasswdConfirm};

}  // namespace

CPasswdDlg::CPasswdDlg(IChangePasswdDlg& logic, std::shared_ptr<CDialogGate> gate, QWidget* parent,
                       std::chrono::milliseconds poll)
    : QDialog(parent), logic_(logic), gate_(std::move(gate)) {
    setObjectName("200");
    if (const CSkinDialog* skin = CSkinDialog::Current()) {
        skin->Apply(this);
    }
    PasswdDialogTexts texts;
    gate_->Use([&] { texts = logic_.Texts(); });
    // The first text listed for the id wins; an id missing from the logic's list yields an empty
    // caption.
    auto textOf = [&texts](uint32_t id) {
        for (const auto& [control, text] : texts.controls) {
            if (control == id) {
                return QString::fromStdString(text);
            }
        }
        return QString();
    };
    setWindowTitle(QString::fromStdString(texts.title));

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    for (int i = 0; i < 3; ++i) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(kFieldIds[i]));
        edit->setEchoMode(QLineEdit::Password);
        edit->setMaxLength(64);
        const QString label = textOf(kFieldIds[i]);
        // The accessible name drops the mnemonic marks, e.g. "&Old password" becomes "Old
        // password".
        edit->setAccessibleName(Plain(label));
        auto* caption = new QLabel(label, this);
        caption->setBuddy(edit);
        form->addRow(caption, edit);
        fields_[i] = edit;
    }
    layout->addLayout(form);

    message_ = new QLabel(this);
    message_->setObjectName("message");
    // Plain text, so a message from the logic is never read as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->hide();
    layout->addWidget(message_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    ok_ = new QPushButton(textOf(kPasswdOk), this);
    ok_->setObjectName(QString::number(kPasswdOk));
    ok_->setAccessibleName(Plain(ok_->text()));
    ok_->setDefault(true);
    cancel_ = new QPushButton(textOf(kPasswdCancel), this);
    cancel_->setObjectName(QString::number(kPasswdCancel));
    cancel_->setAccessibleName(Plain(cancel_->text()));
    // Enter presses OK, the default button, not Cancel.
    cancel_->setAutoDefault(false);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    setTabOrder(fields_[0], fields_[1]);
    setTabOrder(fields_[1], fields_[2]);
    setTabOrder(fields_[2], ok_);
    setTabOrder(ok_, cancel_);
    fields_[0]->setFocus();

    poll_ = new QTimer(this);
    // The timer is not started here: Poll starts it at the first busy answer.
    poll_->setInterval(static_cast<int>(poll.count()));
    connect(poll_, &QTimer::timeout, this, &CPasswdDlg::Poll);
    connect(ok_, &QPushButton::clicked, this, &CPasswdDlg::OnOk);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // finished comes for accept and for reject alike, so every close ends polling.
    connect(this, &QDialog::finished, this, [this] {
        poll_->stop();
        for (QLineEdit* edit : fields_) {
            edit->clear();  // the passwords do not stay in a closed window
        }
    });
}

QLineEdit* CPasswdDlg::Field(uint32_t id) const {
    for (int i = 0; i < 3; ++i) {
        if (kFieldIds[i] == id) {
            return fields_[i];
        }
    }
    return nullptr;
}

void CPasswdDlg::OnOk() {
    // A second OK while a change runs submits nothing.
    if (waiting_) {
        return;
    }
    const std::string oldPassword = fields_[0]->text().toStdString();
    const std::string newPassword = fields_[1]->text().toStdString();
    const std::string confirm = fields_[2]->text().toStdString();
    std::string message;
    if (!gate_->Use([&] { message = logic_.Submit(oldPassword, newPassword, confirm); })) {
        return;  // the controller no longer waits
    }
    if (!message.empty()) {
        message_->setText(QString::fromStdString(message));
        message_->show();
        return;
    }
    message_->hide();
    SetWaiting(true);
    Poll();  // a change that ended at once closes now
}

void CPasswdDlg::Poll() {
    bool busy = false;
    // A refused call stops polling and leaves the dialog open and still waiting.
    if (!gate_->Use([&] { busy = logic_.Busy(); })) {
        poll_->stop();
        return;
    }
    if (busy) {
        // Started once; each timeout re-enters Poll until Busy turns false.
        if (!poll_->isActive()) {
            poll_->start();
        }
        return;
    }
    SetWaiting(false);
    // accept emits finished, whose handler clears the edits.
    accept();
}

void CPasswdDlg::SetWaiting(bool waiting) {
    waiting_ = waiting;
    for (QLineEdit* edit : fields_) {
        edit->setEnabled(!waiting);
    }
    ok_->setEnabled(!waiting);
    cancel_->setEnabled(!waiting);
    if (waiting) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
        poll_->stop();
    }
}

}  // namespace ravel::window
