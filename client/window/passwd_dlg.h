// CPasswdDlg (template 200): the change of the logged-in account's password. Three password edits (old
// 1082, new 1083, confirmation 1084) with their labels, OK (1) and Cancel (2). OK hands the fields to the
// IChangePasswdDlg: a message keeps the dialog open and shows it; otherwise the change runs, the dialog shows
// a busy cursor with its controls disabled, and it closes with OK once the change has ended (the controller
// shows the outcome). Everything it shows comes from the logic, used through its gate only.
#pragma once

#include <chrono>
#include <memory>

#include <QDialog>

#include "client/dialog_interfaces.h"
#include "client/window/dialog_gate.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace ravel::window {

class CPasswdDlg : public QDialog {
    Q_OBJECT

  public:
    CPasswdDlg(IChangePasswdDlg& logic, std::shared_ptr<CDialogGate> gate, QWidget* parent = nullptr,
               std::chrono::milliseconds poll = std::chrono::milliseconds(50));
    QLineEdit* Field(uint32_t id) const;
    QLabel* Message() const { return message_; }
    bool Waiting() const { return waiting_; }

  private:
    void OnOk();
    void Poll();
    void SetWaiting(bool waiting);

    IChangePasswdDlg& logic_;
    std::shared_ptr<CDialogGate> gate_;
    QLineEdit* fields_[3] = {};
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* message_ = nullptr;
    QTimer* poll_ = nullptr;
    bool waiting_ = false;
};

}  // namespace ravel::window
