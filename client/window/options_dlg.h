// COptionsDlg (template 139): the client options. Check boxes 1026-1030, 1032 and 1033, the number of log
// entries (1035, 0 to 500), the dial-up connections (1031) with the button that takes the selected one (3)
// and the chosen one's name (1054), the server address (1062, read-only), OK (1) and Cancel (2).
//
// OK stores through the IOptionsDialog and closes; a refused store keeps the dialog open with its message.
// The run-as-service box (1027) starts the toggle: while it runs the dialog shows a busy cursor with its
// controls disabled (Cancel stays usable), and the outcome's notice, which comes on the toggle's thread, is
// carried to the GUI thread queued; then the outcome's text (and the command to run as root, when there is
// one) shows below the box. A toggle that would drop other accounts asks first (Yes/No).
#pragma once

#include <memory>
#include <optional>

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include "client/dialog_interfaces.h"
#include "client/window/dialog_gate.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace ravel::window {

class COptionsDlg : public QDialog {
    Q_OBJECT

  public:
    COptionsDlg(IOptionsDialog& logic, std::shared_ptr<CDialogGate> gate, QWidget* parent = nullptr);
    ~COptionsDlg() override;

    QCheckBox* Box(uint32_t id) const;
    QLineEdit* MaxLog() const { return maxLog_; }
    QLabel* Message() const { return message_; }
    QLabel* ServiceOutcome() const { return serviceOutcome_; }
    QLineEdit* RootCommand() const { return rootCommand_; }
    // The question of a toggle that needs confirmation, while it is open.
    QMessageBox* Question() const { return question_.data(); }
    bool Waiting() const { return waiting_; }

  private:
    struct Mailbox;

    void OnOk();
    void OnChoose();
    void OnServiceClicked(bool on);
    void StartToggle(bool on, bool confirmed);
    void OnOutcomeNotice();
    void ShowOutcome(const ServiceToggleOutcome& outcome);
    void SetWaiting(bool waiting);
    OptionsFields ReadFields() const;

    IOptionsDialog& logic_;
    std::shared_ptr<CDialogGate> gate_;
    std::shared_ptr<Mailbox> mailbox_;
    OptionsFields opened_;
    std::vector<QWidget*> inputs_;  // disabled while a toggle runs
    QLineEdit* maxLog_ = nullptr;
    QListWidget* connections_ = nullptr;
    QLabel* chosen_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* serviceOutcome_ = nullptr;
    QLineEdit* rootCommand_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPointer<QMessageBox> question_;
    QString yesButton_, noButton_;  // captions of the question's answers
    bool autoRunEnabled_ = true;
    bool waiting_ = false;
};

}  // namespace ravel::window
