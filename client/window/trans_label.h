// PLTransLabel: a link drawn as a label. Its colour, text, link target and cursor are set from outside; a
// click (or Enter or Space while it has the focus) hands the target, or the shown text when no target is
// set, to the opener and then emits clicked.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QCursor>
#include <QLabel>

namespace ravel::window {

class PLTransLabel : public QLabel {
    Q_OBJECT

  public:
    using Opener = std::function<void(const QString& target)>;

    explicit PLTransLabel(QWidget* parent = nullptr);

    void SetTextColor(const QColor& color);
    QColor TextColor() const { return color_; }
    void SetText(const QString& text);
    void SetLinkTarget(const QString& target) { target_ = target; }
    // The cursor over the label; none set means the default one.
    void SetCursor(const QCursor& cursor);
    void SetOpener(Opener opener) { opener_ = std::move(opener); }
    // What a click opens: the target, or the text when the target is empty.
    QString ClickTarget() const { return target_.isEmpty() ? text() : target_; }
    // Opens the click target as a click does.
    void Click();

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QColor color_;
    QString target_;
    Opener opener_;
};

}  // namespace ravel::window
