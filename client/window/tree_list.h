// The main window's domain tree: a tree view over CTreeList with the cell delegates, its own row and branch
// painting (the 16-pixel strip, 9-pixel expand buttons, 21-pixel rows), hit codes, keys and notifications.
#pragma once

#include <QPersistentModelIndex>
#include <QTreeView>

#include <functional>

#include "client/main_window_view.h"
#include "client/window/tree_list_cells.h"
#include "client/window/tree_list_model.h"

namespace ravel::window {

// Hit codes of a point of the viewport.
inline constexpr int kHitRow = 2024;
inline constexpr int kHitSplit = 2025;
inline constexpr int kHitButton = 2026;
inline constexpr int kHitCell = 2027;
inline constexpr int kHitNowhere = 2028;

// Notification codes handed to the notify handler.
inline constexpr int kNotifyClick = -2;
inline constexpr int kNotifyDoubleClick = -3;
inline constexpr int kNotifyInserted = -1101;
inline constexpr int kNotifyDeleting = -1102;
inline constexpr int kNotifySelection = -1107;
inline constexpr int kNotifyExpanding = -1108;
inline constexpr int kNotifySplitMoving = -1109;
inline constexpr int kNotifyEditing = -1110;

// The split's limits: at least 41 pixels, at most the viewport's width minus 25.
inline constexpr int kSplitMin = 41;
inline constexpr int kSplitRightMargin = 25;

// Every member runs on the GUI thread.
class CTreeListCtrl : public QTreeView {
    Q_OBJECT

  public:
    explicit CTreeListCtrl(QWidget* parent = nullptr);
    ~CTreeListCtrl() override;

    // Brings the tree to model by a diff keyed by zone and host: expansion, scroll position, an open editor
    // and unsaved edits survive; gone groups and hosts are removed, new ones added in the model's order; new
    // groups start expanded.
    void Refill(const ravel::DomainTreeModel& model);
    // The tree as edited: the controller's values with the user's edits over them. An edit still open in
    // the editor is not part of it.
    ravel::DomainTreeModel Read() const;
    // Forgets the unsaved edits (after a save or a re-login): the next Refill takes every value. An open
    // editor is closed without taking its text.
    void DiscardEdits();
    // Switches every host's first box (useDdns), as edits; emits no Changed (the caller acts already).
    void SetAllFirstBoxes(bool checked);

    // The hit code of a viewport point.
    int HitTest(const QPoint& point) const;
    // The split between the row texts and the cells (viewport x). SetSplit clamps and keeps it from then on.
    int Split() const;
    void SetSplit(int x);
    // The split at the widest row text plus 5, within its limits.
    void FitSplit();
    // Keys and clicks are ignored while read-only (a disabled tree ignores them anyway).
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    // The owner's notifications (none unless a handler is set). A non-zero answer to kNotifyExpanding,
    // kNotifySplitMoving or kNotifyEditing cancels that action.
    using NotifyHandler = std::function<int(int code, const QModelIndex& row)>;
    void SetNotifyHandler(NotifyHandler handler) { notify_ = std::move(handler); }

    CTreeList* TreeModel() const { return model_; }
    int RowHeight() const;
    // Width at which no text is cut: the widest row text, the widest cell three times, frame and scroll bar.
    QSize sizeHint() const override;

  signals:
    // A box was toggled or an address edit completed by the user.
    void Changed();

  protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void updateGeometries() override;
    bool focusNextPrevChild(bool next) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;

  private:
    int Notify(int code, const QModelIndex& row) const;
    bool IsTopLevel(const QModelIndex& index) const;
    int Indentation(const QModelIndex& index) const;
    QRect ButtonRect(const QModelIndex& index) const;
    void ToggleExpanded(const QModelIndex& row);
    void MakeCurrent(const QModelIndex& row);
    void StartEdit(const QModelIndex& row);
    void LayoutColumns();
    int WidestText() const;
    int WidestCell() const;
    QModelIndex LastVisible() const;

    CTreeList* model_ = nullptr;
    CTreeListTextCell* textCell_ = nullptr;
    CTreeListItemIPAddress* addressCell_ = nullptr;
    CTreeListItemCheckBox* boxCell_ = nullptr;
    NotifyHandler notify_;
    bool readOnly_ = false;
    bool userSplit_ = false;
    int split_ = 0;
    bool dragging_ = false;
    int dragX_ = 0;
    int wheelRest_ = 0;
};

}  // namespace ravel::window
