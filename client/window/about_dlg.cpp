/*
 * Builds the about box: the skin when one is current, the picture from the program folder, the
 * version line, a link label and an Ok button. Texts are looked up by control id in the given map,
 * and a missing id gives an empty text. Clicking the link only sends kAboutLink to the host, so
 * the address is opened elsewhere.
 */
#include "client/window/about_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/window/skin.h"
#include "client/window/trans_label.h"

namespace ravel::window {

CAboutDlg::CAboutDlg(HostLink host, const std::map<uint32_t, QString>& texts, QWidget* parent)
    : QDialog(parent), host_(std::move(host)) {
    setObjectName("100");
    if (const CSkinDialog* skin = CSkinDialog::Current()) {
        skin->Apply(this);
    }
    // The lambda holds texts by reference, so it is used only while the constructor runs.
    auto textOf = [&texts](uint32_t id) {
        const auto found = texts.find(id);
        return found != texts.end() ? found->second : QString();
    };
    auto* layout = new QVBoxLayout(this);

    auto* picture = new QLabel(this);
    picture->setObjectName(QString::number(kAboutPicture));
    // The format is taken from the content: the name ends in .skn.
    const QPixmap art(QString::fromStdString(host_.ProgramFolder()) + "/skin/bitmap11.skn");
    // When the file is missing or unreadable, the label stays empty instead of failing.
    if (!art.isNull()) {
        picture->setPixmap(art);
    }
    picture->setAccessibleName("Picture");
    layout->addWidget(picture, 0, Qt::AlignHCenter);

    auto* version = new QLabel(textOf(kAboutVersionLine), this);
    version->setObjectName(QString::number(kAboutVersionLine));
    version->setTextFormat(Qt::PlainText);
    // An empty version line still gives the label a name ("Version") for screen readers.
    version->setAccessibleName(version->text().isEmpty() ? QString("Version") : version->text());
    layout->addWidget(version);
    setWindowTitle(version->text());

    link_ = new PLTransLabel(this);
    link_->setObjectName(QString::number(kAboutLink));
    link_->SetTextColor(QColor(0, 0, 150));
    link_->SetText(textOf(kAboutLink));
    link_->SetLinkTarget(textOf(kAboutLink));
    link_->SetCursor(Qt::PointingHandCursor);
    // The label's own target is ignored; the handler captures this, so it must not outlive the
    // dialog.
    link_->SetOpener([this](const QString&) { host_.Command(kAboutLink); });  // the controller opens it
    layout->addWidget(link_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    if (const QString ok = textOf(kCtlMessageBoxOk); !ok.isEmpty()) {
        buttons->button(QDialogButtonBox::Ok)->setText(ok);  // the program's language, not the toolkit's
    }
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

}  // namespace ravel::window
