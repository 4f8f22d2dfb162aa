// The domain tree's cells as delegates: the row text of the first column, the check-box cells and the
// address cell with its editor of four number fields.
#pragma once

#include <QFont>
#include <QHash>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QWidget>

#include <array>

#include "client/window/tree_list_address.h"

namespace ravel::window {

// Pixel figures of the tree, at a scale factor of 1.
inline constexpr int kTreeStrip = 16;      // the left strip and the indentation per level
inline constexpr int kTreeRowHeight = 21;  // the row height at a normal font
inline constexpr int kTreeTextGap = 5;     // text starts this far right of its row's indentation or cell edge
inline constexpr int kTreeCellTail = 10;   // a cell's content ends this far before the next cell
inline constexpr int kTreeBox = 14;        // the check box's side

// Row height for a font: 21 pixels unless the font needs more.
int TreeRowHeight(const QFontMetrics& metrics);

// Text widths and the row height in one font, remembered until another font is asked for: the tree measures
// the same few hundred texts at every refill.
class TreeTextMetrics {
  public:
    int Width(const QFont& font, const QString& text) const;
    int RowHeight(const QFont& font) const;
    // Room for any dotted address: twelve of the widest digit and three dots.
    int AddressRoom(const QFont& font) const;
    // font made bold, kept while font stays the same.
    const QFont& Bold(const QFont& font) const;

  private:
    void Use(const QFont& font) const;

    mutable QFont font_;
    mutable bool valid_ = false;
    mutable int rowHeight_ = 0;
    mutable int addressRoom_ = 0;
    mutable QHash<QString, int> widths_;
    mutable QFont boldOf_;
    mutable QFont bold_;
    mutable bool boldValid_ = false;
};

// The first column: the row text, bold for groups, one line, shortened to fit, vertically centred; a selected
// row is marked from its indentation to 5 pixels past the text's end.
class CTreeListTextCell : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// A check-box cell: the box, then its column's caption; a click anywhere on box or caption toggles it.
class CTreeListItemCheckBox : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Whether the caption is drawn (the box always is).
    void SetShowCaption(bool show) { showCaption_ = show; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // The box's rectangle within a cell.
    static QRect BoxRect(const QRect& cell);

  private:
    bool showCaption_ = true;
    TreeTextMetrics metrics_;
};

// One number field of the address editor: digits only, 0..255. A dot or a third digit moves on to the next
// field, Backspace in an empty field back to the previous one.
class CTreeListIPAddressEdit : public QLineEdit {
    Q_OBJECT

  public:
    explicit CTreeListIPAddressEdit(QWidget* parent = nullptr);
    // -1 when empty.
    int Value() const;
};

// The address editor: four fields. It tells its delegate when editing ends: by Enter, Tab past the last field
// or the focus going elsewhere (commit), or by Escape (no commit).
class CTreeListIPAddressControl : public QWidget {
    Q_OBJECT

  public:
    explicit CTreeListIPAddressControl(QWidget* parent = nullptr);
    // Fills the fields from the cell's text; text that is no address leaves them empty. Only the first call
    // takes effect, so that a refill never overwrites what the user types.
    void Start(const QString& text);
    bool Started() const { return started_; }
    // Whether the user typed anything.
    bool Modified() const { return modified_; }
    // Ends the edit quietly: nothing is committed when the editor closes afterwards.
    void Abandon() { finished_ = true; }
    AddressFields Fields() const;
    CTreeListIPAddressEdit* Field(int i) const { return fields_[static_cast<size_t>(i)]; }

  signals:
    void Finished(bool commit);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // Ends the edit if the focus went to a widget outside the editor (queued after a focus change).
    Q_INVOKABLE void CheckFocusLeft();
    void FocusField(int i, bool atEnd);
    void OnFocusChanged(QWidget* old, QWidget* now);

    std::array<CTreeListIPAddressEdit*, 4> fields_{};
    // The field a third digit moved the typing on to, until the next key: a dot typed then closes the
    // number just completed instead of skipping this field (-1: none).
    int movedTo_ = -1;
    bool started_ = false;
    bool modified_ = false;
    bool finished_ = false;
};

// The address cell: its text as given (an address or not) while not edited; the four-field editor while
// edited. Only a completed edit the user typed into reaches the model; every empty field then counts as 0.
class CTreeListItemIPAddress : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    // The view lets go of an editor (its row went): nothing of it is committed any more.
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    bool eventFilter(QObject* object, QEvent* event) override;

  private:
    TreeTextMetrics metrics_;
};

}  // namespace ravel::window
