// The domain tree's rows and cells as a Qt item model: groups on top, their hosts below, one address cell
// and two check-box cells per host. Refills are diffs keyed by zone and host, and the user's edits are kept
// apart from the values the controller gave, so that a refill never overwrites an unsaved edit.
#pragma once

#include <QAbstractItemModel>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "client/main_window_view.h"

namespace ravel::window {

// Columns of the tree: the row text (the first column, left of the split), then the host's cells.
enum TreeColumn : int { kColText = 0, kColAddress = 1, kColUseDdns = 2, kColNotLocal = 3, kColumnCount = 4 };

// Cell kinds, as the cells report them through kCellKindRole.
inline constexpr int kCellAddress = 1;
inline constexpr int kCellCheckBox = 2;
inline constexpr int kCellKindRole = Qt::UserRole + 1;  // int: kCellAddress, kCellCheckBox or 0 (no cell)
inline constexpr int kTopLevelRole = Qt::UserRole + 2;  // bool: the row is a group

// One cell of a host row: its kind and, for a check box, its identifier (0: useDdns, 1: notLocal).
struct CTreeListSubItem {
    int kind = 0;
    int id = 0;
};

// One row: a group (top level, children are its hosts) or a host. A host keeps the values last given by the
// controller and the values shown; a field the user changed is marked and keeps its shown value on refills.
struct CTreeListItem {
    CTreeListItem* parent = nullptr;
    std::vector<std::unique_ptr<CTreeListItem>> children;
    std::string key;  // zone for a group, host name for a host
    QString text;
    TreeGroup group;  // a group's zone and text (hosts are the children)
    TreeHost given;   // a host: as the controller gave it
    TreeHost shown;   // a host: as shown and edited
    bool addressEdited = false;
    bool useDdnsEdited = false;
    bool notLocalEdited = false;

    bool IsTopLevel() const { return parent != nullptr && parent->parent == nullptr; }
};

// The model. Lives on the GUI thread like every widget; no call may come from another thread.
class CTreeList : public QAbstractItemModel {
    Q_OBJECT

  public:
    explicit CTreeList(QObject* parent = nullptr);
    ~CTreeList() override;

    // Brings the rows to model's groups and hosts in model's order: rows whose key is gone are removed,
    // new ones inserted, kept ones moved into place and updated, except fields the user edited.
    void Refill(const DomainTreeModel& model);
    // The tree with the shown values (the user's edits included).
    DomainTreeModel Read() const;
    // Forgets which fields were edited: the next Refill takes every value.
    void DiscardEdits();
    // Sets every host's first box (useDdns) and marks it edited.
    void SetAllFirstBoxes(bool checked);
    // The cells of host rows, in column order from kColAddress.
    static const std::vector<CTreeListSubItem>& HostCells();

    const CTreeListItem* ItemAt(const QModelIndex& index) const;
    QString ColumnCaption(int column) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  signals:
    // The user toggled a box or completed an address edit (setData with a different value).
    void Edited();

  private:
    CTreeListItem* ItemFor(const QModelIndex& index) const;
    QModelIndex IndexOf(const CTreeListItem* item, int column) const;
    void UpdateGroup(CTreeListItem& item, const TreeGroup& group);
    void UpdateHost(CTreeListItem& item, const TreeHost& host);
    template <typename Source, typename KeyOf, typename Make, typename Update>
    void SyncChildren(CTreeListItem& parent, const std::vector<Source>& sources, KeyOf keyOf, Make make,
                      Update update);

    CTreeListItem root_;
    QString useDdnsText_;
    QString notLocalText_;
    std::string useDdnsTextRaw_;
    std::string notLocalTextRaw_;
};

}  // namespace ravel::window
