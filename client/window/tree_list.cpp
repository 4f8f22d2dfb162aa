// The domain tree view: painting, hit codes, mouse, keys, wheel and the diff refill around the model.
#include "client/window/tree_list.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <set>
#include <string>

namespace ravel::window {

namespace {

// One notch of a wheel, in eighths of a degree.
constexpr int kWheelNotch = 120;
// The pointer is "on the split" within this many pixels either side.
constexpr int kSplitGrip = 5;

}  // namespace

// Builds the view over its own CTreeList, with one check-box delegate shared by kColUseDdns and
// kColNotLocal. The header is hidden because column widths come only from LayoutColumns.
CTreeListCtrl::CTreeListCtrl(QWidget* parent) : QTreeView(parent) {
    model_ = new CTreeList(this);
    setModel(model_);
    textCell_ = new CTreeListTextCell(this);
    addressCell_ = new CTreeListItemIPAddress(this);
    boxCell_ = new CTreeListItemCheckBox(this);
    setItemDelegateForColumn(kColText, textCell_);
    setItemDelegateForColumn(kColAddress, addressCell_);
    setItemDelegateForColumn(kColUseDdns, boxCell_);
    setItemDelegateForColumn(kColNotLocal, boxCell_);
    setHeaderHidden(true);
    header()->setStretchLastSection(false);
    header()->setMinimumSectionSize(1);
    setRootIsDecorated(false);
    setIndentation(kTreeStrip);
    setUniformRowHeights(true);
    setExpandsOnDoubleClick(false);
    setItemsExpandable(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // No Qt trigger opens an editor. Only StartEdit does, from a click on an address cell or from
    // F2, so the notify handler can refuse with kNotifyEditing.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A permanent vertical bar keeps the viewport width steady as rows come and go, so the columns
    // are not laid out again on every fill.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Move events also arrive with no button held, so mouseMoveEvent can switch the cursor over
    // the split and over the expand buttons.
    viewport()->setMouseTracking(true);

    connect(model_, &CTreeList::Edited, this, &CTreeListCtrl::Changed);
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex& /*previous*/) {
                // The handler always gets the column-0 index of the new current row, whichever
                // cell is current, and an invalid index when the current row is cleared.
                Notify(kNotifySelection, current.siblingAtColumn(0));
            });
    connect(model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& owner, int first, int last) {
                for (int row = first; row <= last; ++row) {
                    Notify(kNotifyInserted, model_->index(row, 0, owner));
                }
            });
    connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& owner, int first, int /*last*/) {
                // Only the first row of a removed range is reported. Its index is still valid here
                // because the rows are not gone yet.
                Notify(kNotifyDeleting, model_->index(first, 0, owner));
            });
}

CTreeListCtrl::~CTreeListCtrl() = default;

// ---- filling and reading ---------------------------------------------------------------------------------

void CTreeListCtrl::Refill(const ravel::DomainTreeModel& model) {
    // Remembers the keys of the groups shown before the refill, so that afterwards only new groups
    // are expanded and old ones keep their state. For example, before {a, b} and after {a, c},
    // only c is expanded.
    std::set<std::string> before;
    for (int row = 0; row < model_->rowCount(); ++row) {
        before.insert(model_->ItemAt(model_->index(row, 0))->key);
    }
    model_->Refill(model);
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex group = model_->index(row, 0);
        if (before.count(model_->ItemAt(group)->key) == 0) {
            expand(group);
        }
    }
    LayoutColumns();
}

ravel::DomainTreeModel CTreeListCtrl::Read() const {
    return model_->Read();
}

void CTreeListCtrl::DiscardEdits() {
    // Every open address editor on the viewport is abandoned and closed before the model drops its
    // edits, so no editor stays open over a value that was reset.
    for (CTreeListIPAddressControl* editor : viewport()->findChildren<CTreeListIPAddressControl*>()) {
        editor->Abandon();
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
    model_->DiscardEdits();
}

void CTreeListCtrl::SetAllFirstBoxes(bool checked) {
    model_->SetAllFirstBoxes(checked);
}

// ---- geometry --------------------------------------------------------------------------------------------

int CTreeListCtrl::RowHeight() const {
    // Takes the taller of the regular and bold fonts, so a row fits text in either weight. It is
    // also the one-line step for the scroll bar and the wheel.
    QFont bold = font();
    bold.setBold(true);
    return std::max(TreeRowHeight(fontMetrics()), TreeRowHeight(QFontMetrics(bold)));
}

bool CTreeListCtrl::IsTopLevel(const QModelIndex& index) const {
    return index.isValid() && !index.parent().isValid();
}

int CTreeListCtrl::Indentation(const QModelIndex& index) const {
    // Groups and their hosts start after the strip; deeper rows 16 pixels further each.
    int depth = 0;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) {
        ++depth;
    }
    return kTreeStrip * std::max(1, depth);
}

// The 9 by 9 box sits 4 pixels into the strip just left of the row's indent, 5 pixels below the
// row top. A row taller than kTreeRowHeight pushes it down by half the surplus: with a standard of
// 21, a 25-pixel row moves it down 2.
QRect CTreeListCtrl::ButtonRect(const QModelIndex& index) const {
    const QRect row = visualRect(index.siblingAtColumn(0));
    const int extra = std::max(0, row.height() - kTreeRowHeight) / 2;
    return {Indentation(index) - kTreeStrip + 4, row.top() + 5 + extra, 9, 9};
}

int CTreeListCtrl::Split() const {
    return split_;
}

void CTreeListCtrl::SetSplit(int x) {
    // From here on, LayoutColumns only clamps split_ and never fits it to the texts again. Nothing
    // in this class clears userSplit_.
    userSplit_ = true;
    split_ = x;
    LayoutColumns();
}

int CTreeListCtrl::WidestText() const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    int widest = 0;
    // Walks every row at every depth, expanded or not, and measures the row's indent plus the text
    // delegate's width hint.
    const std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < model_->rowCount(parent); ++row) {
            const QModelIndex at = model_->index(row, kColText, parent);
            widest = std::max(widest, Indentation(at) + textCell_->sizeHint(option, at).width());
            walk(at);
        }
    };
    walk(QModelIndex());
    return widest;
}

int CTreeListCtrl::WidestCell() const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    int widest = 0;
    // Only second-level rows (hosts) are measured for cells. The result is the widest of the three
    // cell columns, and callers count it once per column.
    for (int g = 0; g < model_->rowCount(); ++g) {
        const QModelIndex group = model_->index(g, 0);
        for (int h = 0; h < model_->rowCount(group); ++h) {
            widest = std::max(widest,
                              addressCell_->sizeHint(option, model_->index(h, kColAddress, group)).width());
            widest =
                std::max(widest, boxCell_->sizeHint(option, model_->index(h, kColUseDdns, group)).width());
            widest =
                std::max(widest, boxCell_->sizeHint(option, model_->index(h, kColNotLocal, group)).width());
        }
    }
    return widest;
}

void CTreeListCtrl::FitSplit() {
    SetSplit(WidestText() + kTreeTextGap);
}

void CTreeListCtrl::LayoutColumns() {
    const int width = viewport()->width();
    if (!userSplit_) {
        // The row texts get their room unless the cells would be cut; the cells then get theirs.
        split_ = std::min(WidestText() + kTreeTextGap, std::max(kSplitMin, width - 3 * WidestCell()));
    }
    // The upper bound never drops below kSplitMin, so std::clamp keeps low <= high. In a viewport
    // narrower than 66 pixels the split stays at 41.
    split_ = std::clamp(split_, kSplitMin, std::max(kSplitMin, width - kSplitRightMargin));
    const int rest = std::max(0, width - split_);
    const int each = rest / 3;
    // The three cell columns share the space right of the split, and the last takes the remainder
    // so the four widths add up to the viewport width. For example, a rest of 100 gives 33, 33 and
    // 34.
    const int widths[kColumnCount] = {split_, each, each, rest - 2 * each};
    for (int column = 0; column < kColumnCount; ++column) {
        // Only sections whose width differs are resized, so a layout that changes nothing leaves
        // the header alone.
        if (header()->sectionSize(column) != widths[column]) {
            header()->resizeSection(column, widths[column]);
        }
    }
}

QSize CTreeListCtrl::sizeHint() const {
    const int width = WidestText() + kTreeTextGap + 3 * WidestCell() + 2 * frameWidth() +
                      verticalScrollBar()->sizeHint().width();
    return {width, QTreeView::sizeHint().height()};
}

void CTreeListCtrl::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    LayoutColumns();
}

void CTreeListCtrl::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // A new font or style changes row height and text widths, so rows are laid out again
        // before the columns are.
        doItemsLayout();
        LayoutColumns();
    }
}

void CTreeListCtrl::updateGeometries() {
    QTreeView::updateGeometries();
    verticalScrollBar()->setSingleStep(RowHeight());
}

// Follows the last child of each level while that row is expanded (the root always counts), which
// gives the bottom row on screen. The result is invalid when the tree is empty.
QModelIndex CTreeListCtrl::LastVisible() const {
    QModelIndex last;
    QModelIndex parent;
    while (model_->rowCount(parent) > 0 && (!parent.isValid() || isExpanded(parent))) {
        last = model_->index(model_->rowCount(parent) - 1, 0, parent);
        parent = last;
    }
    return last;
}

// ---- painting --------------------------------------------------------------------------------------------

void CTreeListCtrl::drawBranches(QPainter* /*painter*/, const QRect& /*rect*/,
                                 const QModelIndex& /*index*/) const {
    // drawRow paints the strip and the expand buttons itself.
}

void CTreeListCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const QModelIndex row = index.siblingAtColumn(0);
    const int y = option.rect.top();
    const int h = option.rect.height();
    const int width = viewport()->width();
    const bool top = IsTopLevel(row);
    const bool enabled = isEnabled();
    const QPalette& pal = palette();
    const QColor face = pal.color(QPalette::Button);
    const QColor window = pal.color(QPalette::Base);
    const int split = Split();
    painter->save();

    // Background: the strip and group rows in the button face, host rows in the window colour.
    painter->fillRect(QRect(0, y, kTreeStrip, h), face);
    if (top) {
        painter->fillRect(QRect(kTreeStrip, y, width - kTreeStrip, h), face);
    } else {
        painter->fillRect(QRect(kTreeStrip, y, split - kTreeStrip, h), window);
        painter->fillRect(QRect(split, y, width - split, h), enabled ? window : face);
    }

    // Expand button: a 9 by 9 square with a minus, and a plus while collapsed.
    if (model_->hasChildren(row)) {
        const QRect box = ButtonRect(row);
        if (!top) {
            painter->fillRect(box, window);
        }
        painter->setPen(pal.color(QPalette::Dark));
        painter->drawRect(box.adjusted(0, 0, -1, -1));
        painter->drawLine(box.left() + 2, box.top() + 4, box.left() + 6, box.top() + 4);
        if (!isExpanded(row)) {
            painter->drawLine(box.left() + 4, box.top() + 2, box.left() + 4, box.top() + 6);
        }
    }

    QStyleOptionViewItem cell = option;
    // The cell delegates never draw selection, focus or hover. Those flags are cleared here, and
    // only the text cell gets Selected back for a selected row.
    cell.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver);
    if (enabled) {
        cell.state |= QStyle::State_Enabled;
    } else {
        cell.state &= ~QStyle::State_Enabled;
    }
    QStyleOptionViewItem text = cell;
    if (selectionModel()->isSelected(row)) {
        text.state |= QStyle::State_Selected;
    }
    const int indent = Indentation(row);
    // The text runs from the row's indent to the split, and is zero wide when the indent lies past
    // the split.
    text.rect = QRect(indent, y, std::max(0, split - indent), h);
    textCell_->paint(painter, text, row);

    // Grid: under every row, over a group, at the split of a host row.
    painter->setPen(pal.color(QPalette::Mid));
    painter->drawLine(kTreeStrip, y + h - 1, width, y + h - 1);
    if (top) {
        painter->drawLine(kTreeStrip, y, width, y);
    } else {
        painter->drawLine(split, y, split, y + h - 1);
        for (int column = kColAddress; column < kColumnCount; ++column) {
            const int x = columnViewportPosition(column);
            // The split line already edges the address column, so only later columns get their own
            // left line. The pen is set again because the previous delegate may have changed it.
            if (column > kColAddress) {
                painter->setPen(pal.color(QPalette::Mid));
                painter->drawLine(x, y, x, y + h - 1);
            }
            const QModelIndex at = row.siblingAtColumn(column);
            cell.rect = QRect(x, y, columnWidth(column), h);
            itemDelegateForIndex(at)->paint(painter, cell, at);
        }
    }

    if (hasFocus() && currentIndex().siblingAtColumn(0) == row) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = QRect(indent, y + 1, std::max(0, split - indent), h - 2);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
    }
    painter->restore();
}

void CTreeListCtrl::paintEvent(QPaintEvent* event) {
    // The base class paints the rows. Then the strip's face colour is carried down from the last
    // visible row to the bottom, its edge line is drawn full height, and during a drag a 4-pixel
    // bar marks the pointer.
    QTreeView::paintEvent(event);
    QPainter painter(viewport());
    const QModelIndex last = LastVisible();
    const int bottom = last.isValid() ? visualRect(last).bottom() + 1 : 0;
    const int height = viewport()->height();
    if (bottom < height) {
        painter.fillRect(QRect(0, bottom, kTreeStrip, height - bottom), palette().color(QPalette::Button));
    }
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(kTreeStrip, 0, kTreeStrip, height);
    if (dragging_) {
        painter.fillRect(QRect(dragX_ - 2, 0, 4, height), palette().color(QPalette::Dark));
    }
}

// ---- hit codes and notifications -------------------------------------------------------------------------

int CTreeListCtrl::Notify(int code, const QModelIndex& row) const {
    // Without a handler every answer is 0, so no action is ever cancelled.
    return notify_ ? notify_(code, row) : 0;
}

int CTreeListCtrl::HitTest(const QPoint& point) const {
    // The row is looked up at x 0, so a point anywhere along a row finds it. The checks run in the
    // order split, cell, button, row. With the split at 200, x 197 on a host row is the split and
    // x 206 is a cell, while x 197 on a group row falls through to button or row.
    const QModelIndex row = indexAt(QPoint(0, point.y())).siblingAtColumn(0);
    if (!row.isValid()) {
        return kHitNowhere;
    }
    const bool top = IsTopLevel(row);
    if (!top && std::abs(point.x() - Split()) <= kSplitGrip) {
        return kHitSplit;
    }
    if (point.x() > Split() + kSplitGrip) {
        return kHitCell;
    }
    if (model_->hasChildren(row)) {
        const QRect rowRect = visualRect(row);
        const QRect strip(Indentation(row) - kTreeStrip, rowRect.top(), kTreeStrip, rowRect.height());
        if (strip.contains(point)) {
            return kHitButton;
        }
    }
    return kHitRow;
}

// ---- mouse -----------------------------------------------------------------------------------------------

void CTreeListCtrl::ToggleExpanded(const QModelIndex& row) {
    // A non-zero answer leaves the row as it is. The same code is sent whether the row would open
    // or close.
    if (Notify(kNotifyExpanding, row) == 0) {
        setExpanded(row, !isExpanded(row));
    }
}

void CTreeListCtrl::MakeCurrent(const QModelIndex& row) {
    selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(row);
}

void CTreeListCtrl::StartEdit(const QModelIndex& row) {
    const QModelIndex address = row.siblingAtColumn(kColAddress);
    // Groups are never edited. The current index moves onto the address cell before edit opens the
    // editor there.
    if (!address.isValid() || IsTopLevel(row) || Notify(kNotifyEditing, row) != 0) {
        return;
    }
    selectionModel()->setCurrentIndex(address,
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    edit(address);
}

void CTreeListCtrl::mousePressEvent(QMouseEvent* event) {
    // While read-only, a press does nothing at all: no click notification, no focus.
    if (readOnly_) {
        return;
    }
    const QPoint pos = event->position().toPoint();
    const QModelIndex at = indexAt(pos);
    const QModelIndex row = at.siblingAtColumn(0);
    // Every press is reported first, whatever the button, with an invalid index below the rows.
    Notify(kNotifyClick, row);
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton) {
        QTreeView::mousePressEvent(event);
        return;
    }
    const int hit = HitTest(pos);
    switch (hit) {
        case kHitSplit:
            // The split itself moves only on release; during the drag, only the guide bar follows
            // the pointer.
            if (Notify(kNotifySplitMoving, row) == 0) {
                dragging_ = true;
                dragX_ = pos.x();
                viewport()->update();
            }
            return;
        case kHitButton:
            ToggleExpanded(row);
            return;
        case kHitNowhere:
            selectionModel()->clearSelection();
            // A press below the rows clears both the selection and the current row.
            selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
            return;
        default:
            break;
    }
    // The base handler selects the row first, and then a press on an address cell opens its editor
    // straight away.
    QTreeView::mousePressEvent(event);
    if (hit == kHitCell && at.column() == kColAddress) {
        StartEdit(row);
    }
}

void CTreeListCtrl::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (dragging_) {
        dragX_ = pos.x();
        viewport()->update();
        return;
    }
    switch (HitTest(pos)) {
        case kHitSplit:
            viewport()->setCursor(Qt::SplitHCursor);
            break;
        case kHitButton:
            viewport()->setCursor(Qt::PointingHandCursor);
            break;
        default:
            viewport()->unsetCursor();
            break;
    }
    QTreeView::mouseMoveEvent(event);
}

void CTreeListCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_) {
        dragging_ = false;
        // The drop point goes through SetSplit, which clamps it and ends the automatic fit. This
        // also happens while read-only, though a drag cannot start then.
        SetSplit(event->position().toPoint().x());
        return;
    }
    if (!readOnly_) {
        QTreeView::mouseReleaseEvent(event);
    }
}

void CTreeListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    if (readOnly_) {
        return;
    }
    const QPoint pos = event->position().toPoint();
    const QModelIndex row = indexAt(pos).siblingAtColumn(0);
    Notify(kNotifyDoubleClick, row);
    const int hit = HitTest(pos);
    if (hit == kHitSplit) {
        FitSplit();
        return;
    }
    // A row with children toggles on a double click anywhere, except on the cell area of a host
    // row, where the base handler gets it.
    if (row.isValid() && model_->hasChildren(row) && !(hit == kHitCell && !IsTopLevel(row))) {
        MakeCurrent(row);
        ToggleExpanded(row);
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void CTreeListCtrl::wheelEvent(QWheelEvent* event) {
    event->accept();
    QScrollBar* bar = verticalScrollBar();
    if (bar->maximum() <= bar->minimum()) {
        wheelRest_ = 0;  // everything fits: nothing to scroll
        return;
    }
    // Touchpads send parts of a notch: they add up, and every full notch scrolls one line.
    wheelRest_ += event->angleDelta().y();
    // Example: three touchpad events of 40 add up to 120, which scrolls one line. An event of -200
    // scrolls one line down and keeps -80.
    const int lines = wheelRest_ / kWheelNotch;
    wheelRest_ -= lines * kWheelNotch;
    if (lines != 0) {
        bar->setValue(bar->value() - lines * RowHeight());
    }
}

// ---- keys ------------------------------------------------------------------------------------------------

void CTreeListCtrl::keyPressEvent(QKeyEvent* event) {
    if (readOnly_) {
        event->ignore();
        return;
    }
    const QModelIndex current = currentIndex();
    const QModelIndex row = current.siblingAtColumn(0);
    const bool host = row.isValid() && !IsTopLevel(row);
    // F2 without modifiers edits the current host row's address. On a group row it falls through
    // to the base handler.
    if (event->key() == Qt::Key_F2 && event->modifiers() == Qt::NoModifier && host) {
        StartEdit(row);
        return;
    }
    const bool shift = event->modifiers() == Qt::ShiftModifier;
    if (event->key() == Qt::Key_Space && (event->modifiers() == Qt::NoModifier || shift) && host) {
        // Shift+Space: the second box (no key moves the current cell onto it). Space: the box of the
        // current cell, else the first box.
        const int column = shift ? kColNotLocal
                           : current.column() == kColUseDdns || current.column() == kColNotLocal
                               ? current.column()
                               : kColUseDdns;
        const QModelIndex box = row.siblingAtColumn(column);
        const bool checked = box.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        // Anything not Checked, whether unchecked or partial, becomes Checked, and a checked box
        // becomes unchecked. The key is consumed either way.
        model_->setData(box, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
        return;
    }
    QTreeView::keyPressEvent(event);
}

void CTreeListCtrl::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // An edit ended from the keyboard (Enter, Escape, Tab past the last field) gives the keys back to the
    // tree. The view itself takes them back only from the editor's first field (its focus proxy); from
    // another field they would go to the window's first control once the editor is hidden.
    const QWidget* focus = QApplication::focusWidget();
    if (editor != nullptr && focus != nullptr && (focus == editor || editor->isAncestorOf(focus))) {
        setFocus(Qt::OtherFocusReason);
    }
    QTreeView::closeEditor(editor, hint);
}

QModelIndex CTreeListCtrl::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    const QModelIndex current = currentIndex();
    const QModelIndex row = current.siblingAtColumn(0);
    if (!row.isValid()) {
        // No current row: Up and End take the last visible row, every other move the first.
        return action == MoveUp || action == MoveEnd ? LastVisible() : model_->index(0, 0);
    }
    switch (action) {
        // Left collapses an expanded row that has children and keeps it current, even if the
        // handler vetoes; otherwise it acts as Up. Right likewise expands or acts as Down.
        case MoveLeft:
            if (model_->hasChildren(row) && isExpanded(row)) {
                ToggleExpanded(row);
                return current;
            }
            return QTreeView::moveCursor(MoveUp, modifiers);
        case MoveRight:
            if (model_->hasChildren(row) && !isExpanded(row)) {
                ToggleExpanded(row);
                return current;
            }
            return QTreeView::moveCursor(MoveDown, modifiers);
        default:
            return QTreeView::moveCursor(action, modifiers);
    }
}

bool CTreeListCtrl::focusNextPrevChild(bool next) {
    // Tab walks the host rows; past the last (or from a group row) it leaves the tree like any control.
    if (!readOnly_ && isEnabled() && hasFocus() && state() != EditingState) {
        const QModelIndex row = currentIndex().siblingAtColumn(0);
        if (row.isValid() && !IsTopLevel(row)) {
            // From a group's last host, the row below is the next group, which becomes current;
            // the next Tab then leaves the tree.
            const QModelIndex to = next ? indexBelow(row) : indexAbove(row);
            if (to.isValid()) {
                MakeCurrent(to);
                return true;
            }
        }
    }
    return QTreeView::focusNextPrevChild(next);
}

}  // namespace ravel::window
