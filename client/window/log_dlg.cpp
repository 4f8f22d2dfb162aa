/*
 * Builds the operation-log dialog from the ILogDialog's texts and rows, which the constructor
 * reads once through the gate, and redraws the three-column list after the clear button asks the
 * logic to clear. Every call on the logic runs inside CDialogGate::Use, so once the controller has
 * shut the gate the dialog keeps what it shows and a clear does nothing.
 */
#include "client/window/log_dlg.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "client/window/qt_text.h"
#include "client/window/skin.h"

namespace ravel::window {
namespace {

// The list's pictures from the resource file; the style's own when the resources are missing.
QIcon ImageIcon(const QWidget* widget, int image) {
    // A missing resource yields an icon with no sizes and a null pixmap. Only when both checks
    // fail does the style's information icon (event) or warning icon (any other image) take its
    // place.
    QIcon icon(QString(":/art/log%1.svg").arg(image));
    if (icon.availableSizes().isEmpty() && icon.pixmap(16, 16).isNull()) {
        icon = widget->style()->standardIcon(image == kLogImageEvent ? QStyle::SP_MessageBoxInformation
                                                                     : QStyle::SP_MessageBoxWarning);
    }
    return icon;
}

}  // namespace

CLogDlg::CLogDlg(ILogDialog& logic, std::shared_ptr<CDialogGate> gate, QWidget* parent)
    : QDialog(parent), logic_(logic), gate_(std::move(gate)) {
    setObjectName("138");
    if (const CSkinDialog* skin = CSkinDialog::Current()) {
        skin->Apply(this);
    }
    LogDialogTexts texts;
    std::vector<LogRow> rows;
    // When the gate is already shut, texts and rows keep their defaults: no title, no columns, no
    // rows.
    gate_->Use([&] {
        texts = logic_.Texts();
        rows = logic_.Rows();  // filled by the controller before it opened the dialog
    });
    setWindowTitle(Q(texts.title));
    clearFailed_ = Q(texts.clearFailed);

    auto* layout = new QVBoxLayout(this);
    list_ = new QTableWidget(this);
    list_->setObjectName(QString::number(kLogList));
    list_->setAccessibleName(windowTitle());
    list_->setColumnCount(3);  // the icon, the message, the time
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->setIconSize(QSize(16, 16));
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    list_->horizontalHeader()->setStretchLastSection(false);
    list_->horizontalHeader()->setMinimumSectionSize(16);  // the icon column is 20 wide
    list_->setTabKeyNavigation(false);                     // Tab leaves the list for the buttons
    int width = 0;
    // At most three columns get a title and width, even if texts holds more; with fewer, the rest
    // keep no title and the default width.
    for (int c = 0; c < std::min(3, static_cast<int>(texts.columns.size())); ++c) {
        const LogColumn& column = texts.columns[static_cast<size_t>(c)];
        list_->setHorizontalHeaderItem(c, new QTableWidgetItem(Q(column.title)));
        list_->setColumnWidth(c, column.width);
        width += column.width;
    }
    // Example: widths 20, 300 and 120 with a frame of 1 give a minimum width of 440 + 2 + 20 =
    // 462.
    list_->setMinimumWidth(width + 2 * list_->frameWidth() + 20);  // room for the scroll bar
    layout->addWidget(list_);

    message_ = new QLabel(this);
    message_->setObjectName("message");
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->hide();
    layout->addWidget(message_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* clear = new QPushButton(Q(texts.clearButton), this);
    clear->setObjectName(QString::number(kLogClearButton));
    clear->setAccessibleName(clear->text());
    clear->setAutoDefault(false);
    auto* close = new QPushButton(Q(texts.closeButton), this);
    close->setObjectName(QString::number(kLogCloseButton));
    close->setAccessibleName(close->text());
    close->setDefault(true);
    buttons->addWidget(clear);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    setTabOrder(list_, clear);
    setTabOrder(clear, close);
    connect(clear, &QPushButton::clicked, this, &CLogDlg::OnClear);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);  // control 1: the dialog's OK

    ShowRows(rows);
}

void CLogDlg::ShowRows(const std::vector<LogRow>& rows) {
    // clearContents deletes the old items before the row count is set again; an empty rows vector
    // leaves the list with no rows.
    list_->clearContents();
    list_->setRowCount(static_cast<int>(rows.size()));
    const QIcon event = ImageIcon(this, kLogImageEvent);
    const QIcon other = ImageIcon(this, kLogImageOther);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const LogRow& row = rows[static_cast<size_t>(r)];
        // Every image number other than the event number gets the other icon; the exact number
        // stays readable through kLogImageRole.
        auto* image = new QTableWidgetItem(row.image == kLogImageEvent ? event : other, QString());
        image->setData(kLogImageRole, row.image);
        auto* message = new QTableWidgetItem(Q(row.message));
        auto* time = new QTableWidgetItem(Q(row.time));
        for (QTableWidgetItem* item : {image, message, time}) {
            item->setTextAlignment(Qt::AlignCenter);
        }
        message->setToolTip(message->text());  // long messages are cut by the column
        list_->setItem(r, 0, image);
        list_->setItem(r, 1, message);
        list_->setItem(r, 2, time);
    }
}

void CLogDlg::OnClear() {
    bool cleared = true;
    std::vector<LogRow> rows;
    // Use returns false once the gate is shut: nothing is cleared, redrawn or reported.
    if (!gate_->Use([&] {
            cleared = logic_.Clear();
            rows = logic_.Rows();
        })) {
        return;  // the controller no longer waits
    }
    ShowRows(rows);
    // The failure text shows only when Clear returned false; a later successful clear hides it
    // again.
    message_->setText(cleared ? QString() : clearFailed_);
    message_->setVisible(!cleared);
}

}  // namespace ravel::window
