#include "client/window/skin.h"

#include <atomic>

#include <QFile>
#include <QPalette>
#include <QWidget>

namespace ravel::window {
namespace {

std::atomic<const CSkinDialog*> g_current{nullptr};

constexpr qint64 kMaxSheetBytes = 1 << 20;  // a style sheet is small; more is not one

}  // namespace

CSkinDialog::CSkinDialog(const std::string& programFolder) {
    QFile file(QString::fromStdString(programFolder) + "/skin/TarselFree.qss");
    if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxSheetBytes) {
        sheet_ = QString::fromUtf8(file.read(kMaxSheetBytes));
    }
}

bool CSkinDialog::DarkDesktop(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void CSkinDialog::Apply(QWidget* window) const {
    // The skin is a light look; on a dark or high-contrast desktop the standard look keeps the desktop's
    // colours (a light sheet there would mix its backgrounds with the theme's light text).
    if (window != nullptr && !sheet_.isEmpty() && !DarkDesktop(window->palette())) {
        window->setStyleSheet(sheet_);
    }
}

const CSkinDialog* CSkinDialog::Current() {
    return g_current.load();
}

void CSkinDialog::SetCurrent(const CSkinDialog* skin) {
    g_current.store(skin);
}

}  // namespace ravel::window
