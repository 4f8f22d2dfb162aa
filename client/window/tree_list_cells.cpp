// The domain tree's cell delegates and the address editor.
#include "client/window/tree_list_cells.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOption>
#include <QValidator>

#include <algorithm>

#include "client/window/tree_list_model.h"

namespace ravel::window {

// Takes the larger of 21 and the font height plus 6. A font 13 pixels high gives max(21, 19) = 21;
// a font 18 pixels high gives 24.
int TreeRowHeight(const QFontMetrics& metrics) {
    return std::max(kTreeRowHeight, metrics.height() + 6);
}

namespace {
// Upper bound on remembered widths. Width drops the whole table once it holds this many entries,
// rather than evicting single ones.
constexpr qsizetype kCachedWidths = 2048;
}  // namespace

// Recomputes every font-dependent figure at once when the font differs from the remembered one, or
// when nothing is remembered yet. Widths measured in the old font no longer hold, so the width
// table is emptied here too.
void TreeTextMetrics::Use(const QFont& font) const {
    if (!valid_ || !(font == font_)) {
        font_ = font;
        valid_ = true;
        const QFontMetrics metrics(font);
        rowHeight_ = TreeRowHeight(metrics);
        int widest = 0;
        for (char d = '0'; d <= '9'; ++d) {
            widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(d)));
        }
        // Twelve of the widest digit and three dots. For example, a widest digit of 7 pixels and a
        // dot of 3 give 84 + 9 = 93.
        addressRoom_ = 12 * widest + 3 * metrics.horizontalAdvance(QLatin1Char('.'));
        widths_.clear();
    }
}

// Use runs first, so any width found in the table belongs to font_. A miss is measured once and
// stored.
int TreeTextMetrics::Width(const QFont& font, const QString& text) const {
    Use(font);
    const auto it = widths_.constFind(text);
    if (it != widths_.constEnd()) {
        return *it;
    }
    const int width = QFontMetrics(font_).horizontalAdvance(text);
    if (widths_.size() >= kCachedWidths) {
        widths_.clear();  // addresses come and go: the cache is not to grow without end
    }
    widths_.insert(text, width);
    return width;
}

// Goes through Use, so asking with a different font also drops the cached widths.
int TreeTextMetrics::RowHeight(const QFont& font) const {
    Use(font);
    return rowHeight_;
}

int TreeTextMetrics::AddressRoom(const QFont& font) const {
    Use(font);
    return addressRoom_;
}

// Kept apart from Use, with its own key boldOf_. Asking for bold in another font does not clear
// the width table, and the reverse holds too. The returned reference is overwritten by a later
// call with a different font.
const QFont& TreeTextMetrics::Bold(const QFont& font) const {
    if (!boldValid_ || !(font == boldOf_)) {
        boldOf_ = font;
        bold_ = font;
        bold_.setBold(true);
        boldValid_ = true;
    }
    return bold_;
}

namespace {

// A cell that is not enabled takes its colour from the Disabled palette group; any other cell
// takes it from Active.
QColor TextColour(const QStyleOptionViewItem& option, QPalette::ColorRole role) {
    const bool enabled = (option.state & QStyle::State_Enabled) != 0;
    return option.palette.color(enabled ? QPalette::Active : QPalette::Disabled, role);
}

// The cell's content: 5 pixels in from its left edge, 10 before the next cell.
QRect ContentRect(const QRect& cell) {
    return cell.adjusted(kTreeTextGap, 0, -kTreeCellTail, 0);
}

}  // namespace

// ---- first column ----------------------------------------------------------------------------------------

void CTreeListTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    // Group rows are drawn bold. The text is elided to the width from 5 pixels in to the cell's
    // right edge; this column has no 10-pixel tail, unlike ContentRect.
    const bool top = index.data(kTopLevelRole).toBool();
    QFont font = option.font;
    font.setBold(top);
    const QFontMetrics metrics(font);
    const QRect rect = option.rect;
    const QRect textRect = rect.adjusted(kTreeTextGap, 0, 0, 0);
    const QString text = metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                            std::max(0, textRect.width()));
    painter->save();
    painter->setFont(font);
    QColor colour = TextColour(option, QPalette::ButtonText);
    if ((option.state & QStyle::State_Selected) != 0) {
        // The highlight runs from the cell's left edge to 5 pixels past the drawn, possibly elided
        // text, clipped at the cell's right edge. A cell at x = 0 with text 40 pixels wide gives
        // end = min(right, 5 + 40 + 5) = 50. The bottom stops one pixel short.
        const int end =
            std::min(rect.right(), textRect.left() + metrics.horizontalAdvance(text) + kTreeTextGap);
        painter->fillRect(QRect(QPoint(rect.left(), rect.top()), QPoint(end, rect.bottom() - 1)),
                          option.palette.color(QPalette::Highlight));
        colour = option.palette.color(QPalette::HighlightedText);
    }
    painter->setPen(colour);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}

// Measures the full, unelided text in the same boldness as paint. The result is 5 + width + 5
// wide, and the height comes straight from TreeRowHeight, without the TreeTextMetrics cache.
QSize CTreeListTextCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QFont font = option.font;
    font.setBold(index.data(kTopLevelRole).toBool());
    const QFontMetrics metrics(font);
    const int width =
        kTreeTextGap + metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + kTreeTextGap;
    return {width, TreeRowHeight(metrics)};
}

// ---- check-box cells -------------------------------------------------------------------------------------

QRect CTreeListItemCheckBox::BoxRect(const QRect& cell) {
    // The box sits at the content's left edge, 5 pixels in, centred vertically. In a 21-pixel row
    // its top is (21 - 14) / 2 = 3 pixels down.
    const QRect content = ContentRect(cell);
    return {content.left(), content.top() + (content.height() - kTreeBox) / 2, kTreeBox, kTreeBox};
}

void CTreeListItemCheckBox::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // Any cell whose kind role is not kCellCheckBox draws nothing here, not even the base
    // delegate's background. The model reports kind 0 for group rows.
    if (index.data(kCellKindRole).toInt() != kCellCheckBox) {
        return;
    }
    const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    QStyleOptionButton box;
    box.rect = BoxRect(option.rect);
    // Only the enabled bit carries over from the view's state; selection and hover do not reach
    // the style.
    box.state = (option.state & QStyle::State_Enabled) | (checked ? QStyle::State_On : QStyle::State_Off);
    box.palette = option.palette;
    const QWidget* widget = option.widget;
    // Falls back to the application style when the option names no widget.
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, widget);
    if (!showCaption_) {
        return;
    }
    const QRect content = ContentRect(option.rect);
    QRect textRect = content;
    // The caption starts 5 pixels past the box's right edge and ends where the content ends, 10
    // pixels before the next cell.
    textRect.setLeft(box.rect.right() + 1 + kTreeTextGap);
    const QFontMetrics metrics(option.font);
    const QString text = metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                            std::max(0, textRect.width()));
    painter->save();
    painter->setFont(option.font);
    painter->setPen(TextColour(option, QPalette::ButtonText));
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}

QSize CTreeListItemCheckBox::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Without a caption the width is 5 + 14 + 10 = 29. A caption adds 5 plus its cached width. The
    // height comes from the cached row height.
    int width = kTreeTextGap + kTreeBox + kTreeCellTail;
    if (showCaption_) {
        width += kTreeTextGap + metrics_.Width(option.font, index.data(Qt::DisplayRole).toString());
    }
    return {width, metrics_.RowHeight(option.font)};
}

bool CTreeListItemCheckBox::editorEvent(QEvent* event, QAbstractItemModel* model,
                                        const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Only a left-button release on an enabled, user-checkable cell can toggle. Returning false
    // leaves every other event, presses included, to the view.
    if (event->type() != QEvent::MouseButtonRelease || !(index.flags() & Qt::ItemIsUserCheckable) ||
        (option.state & QStyle::State_Enabled) == 0) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) {
        return false;
    }
    // The hot rectangle: the box, widened over the whole cell when the caption is shown.
    QRect hot = BoxRect(option.rect);
    if (showCaption_) {
        hot = hot.united(ContentRect(option.rect));
    }
    // A click outside the hot rectangle, for example in the 10-pixel tail, is not consumed.
    if (!hot.contains(mouse->position().toPoint())) {
        return false;
    }
    // Flips the current state. The result is setData's, which is false when the model refuses or
    // sees no change.
    const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

// ---- address editor --------------------------------------------------------------------------------------

namespace {

// Digits only, at most three, worth at most 255: anything else is refused as typed.
class AddressFieldValidator final : public QValidator {
  public:
    using QValidator::QValidator;
    // An empty field is Intermediate, so a field can be cleared. "256", "2a" and four digits are
    // Invalid and are refused as typed.
    State validate(QString& input, int& /*pos*/) const override {
        if (input.isEmpty()) {
            return Intermediate;
        }
        if (input.size() > 3) {
            return Invalid;
        }
        for (const QChar c : input) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return Invalid;
            }
        }
        // Leading zeros pass: "099" is taken as 99.
        return input.toInt() <= 255 ? Acceptable : Invalid;
    }
};

}  // namespace

// The length is capped at 3 both here and by the validator. Dropping the frame and centring the
// text let four fields read as one address.
CTreeListIPAddressEdit::CTreeListIPAddressEdit(QWidget* parent) : QLineEdit(parent) {
    setValidator(new AddressFieldValidator(this));
    setMaxLength(3);
    setFrame(false);
    setAlignment(Qt::AlignCenter);
}

// The validator keeps the text to digits worth 0..255, so toInt gives that range; an empty field
// gives -1.
int CTreeListIPAddressEdit::Value() const {
    return text().isEmpty() ? -1 : text().toInt();
}

// Each field has the control as its event filter, so its keys reach eventFilter before the field.
// The fields are named "1/4" to "4/4" for accessibility.
CTreeListIPAddressControl::CTreeListIPAddressControl(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    for (size_t i = 0; i < fields_.size(); ++i) {
        auto* field = new CTreeListIPAddressEdit(this);
        field->setAccessibleName(QStringLiteral("%1/4").arg(i + 1));
        field->installEventFilter(this);
        // textEdited comes only from the user's typing, not from setText. Filling the fields in
        // Start therefore never sets modified_.
        connect(field, &QLineEdit::textEdited, this, [this, i](const QString& text) {
            modified_ = true;
            // A third digit completes the field: typing goes on in the next one.
            if (text.size() == 3 && i + 1 < fields_.size() && fields_[i]->cursorPosition() == 3) {
                FocusField(static_cast<int>(i) + 1, false);
                // Remembered so that a '.' typed right after this jump does not skip yet another
                // field.
                movedTo_ = static_cast<int>(i) + 1;
            }
        });
        fields_[i] = field;
    }
    // Focusing the control puts the focus into the first field.
    setFocusProxy(fields_[0]);
    // Application-wide focus changes are watched to notice the focus leaving the editor.
    connect(qApp, &QApplication::focusChanged, this, &CTreeListIPAddressControl::OnFocusChanged);
}

// Later calls are ignored once started_ is set. Text that does not split into fields leaves every
// field at -1, so the fields come out empty.
void CTreeListIPAddressControl::Start(const QString& text) {
    if (started_) {
        return;
    }
    started_ = true;
    AddressFields values;
    SplitAddressFields(text.toStdString(), values);
    for (size_t i = 0; i < fields_.size(); ++i) {
        fields_[i]->setText(values[i] < 0 ? QString() : QString::number(values[i]));
    }
    // Text that is no address stays visible as a hint of what an untouched edit keeps.
    if (values[0] < 0 && !text.isEmpty()) {
        // Only the first three characters of a non-address text show, as a placeholder in the
        // first field.
        fields_[0]->setPlaceholderText(text.left(3));
    }
}

// Gives -1 for each empty field, the form JoinAddressFields expects.
AddressFields CTreeListIPAddressControl::Fields() const {
    AddressFields values;
    for (size_t i = 0; i < fields_.size(); ++i) {
        values[i] = fields_[i]->Value();
    }
    return values;
}

// With atEnd the cursor goes after the last character, so repeated Backspace keeps deleting in the
// previous field. Otherwise the whole text is selected, so typing replaces it.
void CTreeListIPAddressControl::FocusField(int i, bool atEnd) {
    CTreeListIPAddressEdit* field = fields_[static_cast<size_t>(i)];
    field->setFocus(Qt::OtherFocusReason);
    if (atEnd) {
        field->setCursorPosition(static_cast<int>(field->text().size()));
    } else {
        field->selectAll();
    }
}

// Only key presses in the four fields are handled here. Every such key clears movedTo_, so
// justMoved holds only for the first key after an automatic move.
bool CTreeListIPAddressControl::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto it = std::find(fields_.begin(), fields_.end(), watched);
    if (it == fields_.end()) {
        return false;
    }
    const int i = static_cast<int>(it - fields_.begin());
    const int last = static_cast<int>(fields_.size()) - 1;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool justMoved = movedTo_ == i;
    movedTo_ = -1;
    const bool shift = (key->modifiers() & Qt::ShiftModifier) != 0;
    switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab: {
            // Shift+Tab can arrive as Backtab or as Tab with Shift; both go back. Tab past the
            // last field or back before the first ends the edit with a commit.
            const bool back = key->key() == Qt::Key_Backtab || shift;
            const int next = back ? i - 1 : i + 1;
            if (next < 0 || next > last) {
                finished_ = true;
                emit Finished(true);
            } else {
                FocusField(next, false);
            }
            return true;
        }
        // A dot is always consumed, so none enters a field. It moves on only from a non-empty
        // field and not right after an automatic move. Typing "192.168" puts "168" in the second
        // field, not the third.
        case Qt::Key_Period:
            if (!justMoved && i < last && !fields_[static_cast<size_t>(i)]->text().isEmpty()) {
                FocusField(i + 1, false);
            }
            return true;
        case Qt::Key_Backspace:
            // Backspace in an empty field other than the first goes back to the previous one. Any
            // other Backspace is left to the field.
            if (i > 0 && fields_[static_cast<size_t>(i)]->text().isEmpty()) {
                FocusField(i - 1, true);
                return true;
            }
            return false;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // finished_ is set before the signal, so focus changes caused by the closing editor
            // cannot emit Finished a second time.
            finished_ = true;
            emit Finished(true);
            return true;
        case Qt::Key_Escape:
            finished_ = true;
            emit Finished(false);
            return true;
        default:
            return false;
    }
}

// The queued call is sent only when the focus lands on a widget outside this editor while it is
// visible and unfinished.
void CTreeListIPAddressControl::OnFocusChanged(QWidget* /*old*/, QWidget* now) {
    // The focus leaving for another widget of ours ends the edit; a window losing the focus does not, nor
    // the view hiding the editor (its row went, or scrolled out of sight).
    if (finished_ || !isVisible() || now == nullptr || now == this || isAncestorOf(now)) {
        return;
    }
    // Decided once the event at hand is done: a view that releases the editor moves the focus before it
    // hides it.
    QMetaObject::invokeMethod(this, "CheckFocusLeft", Qt::QueuedConnection);
}

// Checks again once the queue reaches it. By then the editor may be hidden or finished, or the
// focus may have returned. A null focus widget, such as another window being active, does not end
// the edit.
void CTreeListIPAddressControl::CheckFocusLeft() {
    QWidget* focus = QApplication::focusWidget();
    if (!finished_ && isVisible() && focus != nullptr && focus != this && !isAncestorOf(focus)) {
        finished_ = true;
        emit Finished(true);
    }
}

// A width of 125 gives w = (125 - 25) / 4 = 25, with fields at x = 5, 35, 65 and 95. The minimum
// of 1 keeps very narrow editors from getting zero or negative field widths.
void CTreeListIPAddressControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Four equal fields over the width minus 25, at 5, w + 10, 2w + 15 and 3w + 20.
    const int w = std::max(1, (width() - 25) / 4);
    for (size_t i = 0; i < fields_.size(); ++i) {
        const int n = static_cast<int>(i);
        fields_[i]->setGeometry(kTreeTextGap + n * (w + kTreeTextGap), 0, w, height());
    }
}

// The dots are drawn by the control in the 5-pixel gaps after the first three fields, behind no
// field.
void CTreeListIPAddressControl::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    for (size_t i = 0; i + 1 < fields_.size(); ++i) {
        const QRect f = fields_[i]->geometry();
        painter.drawText(QRect(f.right() + 1, 0, kTreeTextGap, height()), Qt::AlignCenter,
                         QStringLiteral("."));
    }
}

// ---- address cell ----------------------------------------------------------------------------------------

void CTreeListItemIPAddress::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    // The cell's text is drawn as given, elided into the content rectangle, whether or not it is
    // an address.
    if (index.data(kCellKindRole).toInt() != kCellAddress) {
        return;
    }
    const QRect rect = ContentRect(option.rect);
    const QFontMetrics metrics(option.font);
    const QString text =
        metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, std::max(0, rect.width()));
    painter->save();
    painter->setFont(option.font);
    painter->setPen(TextColour(option, QPalette::Text));
    painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}

// A shown text of at most 15 characters made only of digits and dots is treated as an address and
// uses AddressRoom alone. A text like "unset" is measured, and the wider of the two wins.
QSize CTreeListItemIPAddress::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Room for the widest dotted address; only other texts are measured (addresses change at every
    // refill, the room they need does not).
    int text = metrics_.AddressRoom(option.font);
    const QString shown = index.data(Qt::DisplayRole).toString();
    if (shown.size() > 15 || std::any_of(shown.begin(), shown.end(), [](QChar c) {
            return c != QLatin1Char('.') && (c < QLatin1Char('0') || c > QLatin1Char('9'));
        })) {
        text = std::max(text, metrics_.Width(option.font, shown));
    }
    return {kTreeTextGap + text + kTreeCellTail, metrics_.RowHeight(option.font)};
}

// The QPointer makes a Finished that arrives after the editor's deletion do nothing. The
// delegate's members are const here, so const_cast is needed to emit its signals. With a commit,
// commitData comes before closeEditor.
QWidget* CTreeListItemIPAddress::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                              const QModelIndex& /*index*/) const {
    auto* editor = new CTreeListIPAddressControl(parent);
    QPointer<CTreeListIPAddressControl> guard(editor);
    connect(editor, &CTreeListIPAddressControl::Finished, this, [this, guard](bool commit) {
        if (guard.isNull()) {
            return;
        }
        auto* self = const_cast<CTreeListItemIPAddress*>(this);
        if (commit) {
            emit self->commitData(guard.data());
        }
        emit self->closeEditor(guard.data(), QAbstractItemDelegate::NoHint);
    });
    return editor;
}

// Start ignores repeated calls, so the view refreshing an open editor after dataChanged cannot
// overwrite what is being typed.
void CTreeListItemIPAddress::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* control = qobject_cast<CTreeListIPAddressControl*>(editor);
    if (control != nullptr) {
        control->Start(index.data(Qt::EditRole).toString());
    }
}

void CTreeListItemIPAddress::setModelData(QWidget* editor, QAbstractItemModel* model,
                                          const QModelIndex& index) const {
    const auto* control = qobject_cast<CTreeListIPAddressControl*>(editor);
    if (control == nullptr || !control->Modified()) {
        return;  // opened and left untouched: no edit
    }
    const std::string address = JoinAddressFields(control->Fields());
    if (!address.empty()) {
        model->setData(index, QString::fromStdString(address), Qt::EditRole);
    }
}

void CTreeListItemIPAddress::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                  const QModelIndex& /*index*/) const {
    // The editor is inset by one pixel at the top, bottom and right of the cell.
    editor->setGeometry(option.rect.adjusted(0, 1, -1, -1));
}

// Abandon runs before the base class destroys the editor, so a focus change during destruction
// finds finished_ set and emits no Finished.
void CTreeListItemIPAddress::destroyEditor(QWidget* editor, const QModelIndex& index) const {
    if (auto* control = qobject_cast<CTreeListIPAddressControl*>(editor); control != nullptr) {
        control->Abandon();
    }
    QStyledItemDelegate::destroyEditor(editor, index);
}

// Overriding with false keeps the base delegate's own key and focus-out handling off the editor;
// Finished alone drives commit and close.
bool CTreeListItemIPAddress::eventFilter(QObject* /*object*/, QEvent* /*event*/) {
    return false;  // the editor ends itself (Finished), field by field
}

}  // namespace ravel::window
