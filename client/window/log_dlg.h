// CLogDlg (template 138): the operation log. A list of the log's newest entries (1024: an icon by the
// entry's type, the message, the time; the newest first), the close button (1) and the clear button
// (1001). Everything it shows comes from the ILogDialog it is given, used through its gate only.
#pragma once

#include <memory>

#include <QDialog>

#include "client/dialog_interfaces.h"
#include "client/window/dialog_gate.h"

class QLabel;
class QTableWidget;

namespace ravel::window {

// The role of a list row's first cell that holds its image number (2 or 4).
inline constexpr int kLogImageRole = Qt::UserRole + 1;

class CLogDlg : public QDialog {
    Q_OBJECT

  public:
    CLogDlg(ILogDialog& logic, std::shared_ptr<CDialogGate> gate, QWidget* parent = nullptr);
    QTableWidget* List() const { return list_; }
    QLabel* Message() const { return message_; }

  private:
    void ShowRows(const std::vector<LogRow>& rows);
    void OnClear();

    ILogDialog& logic_;
    std::shared_ptr<CDialogGate> gate_;
    QString clearFailed_;
    QTableWidget* list_ = nullptr;
    QLabel* message_ = nullptr;
};

}  // namespace ravel::window
