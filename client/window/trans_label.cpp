/*
 * Implements a focusable plain-text label that acts as a link. The mouse and key handlers both go
 * through Click, so the opener and the clicked signal always fire on the same path and in the same
 * order. color_ starts as the palette's WindowText, and SetTextColor writes both it and the
 * palette, so TextColor matches what is painted. SetText also copies the text into the accessible
 * name.
 */
#include "client/window/trans_label.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace ravel::window {

PLTransLabel::PLTransLabel(QWidget* parent) : QLabel(parent), color_(palette().color(QPalette::WindowText)) {
    setFocusPolicy(Qt::StrongFocus);  // reachable by Tab, clicked by Enter or Space
    // Plain text stops a target or caption that contains markup from being drawn as rich text.
    setTextFormat(Qt::PlainText);
}

void PLTransLabel::SetTextColor(const QColor& color) {
    color_ = color;
    QPalette shade = palette();
    shade.setColor(QPalette::WindowText, color);
    setPalette(shade);
    update();
}

void PLTransLabel::SetText(const QString& text) {
    setText(text);
    setAccessibleName(text);
}

void PLTransLabel::SetCursor(const QCursor& cursor) {
    setCursor(cursor);
}

void PLTransLabel::Click() {
    if (opener_) {
        opener_(ClickTarget());
    }
    emit clicked();
}

void PLTransLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        Click();
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void PLTransLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            Click();
            event->accept();
            return;
        default:
            QLabel::keyPressEvent(event);
    }
}

}  // namespace ravel::window
