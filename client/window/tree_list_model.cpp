// The domain tree's item model: diff refills, kept edits, reads.
#include "client/window/tree_list_model.h"

#include <unordered_map>
#include <utility>

namespace ravel::window {

namespace {

// The host's display text is the host and zone joined by a dot.
QString HostText(const TreeHost& host) {
    return QString::fromStdString(host.host + "." + host.zone);
}

}  // namespace

CTreeList::CTreeList(QObject* parent) : QAbstractItemModel(parent) {}

CTreeList::~CTreeList() = default;

// data() indexes this list by column minus one to get each host cell's kind: the address, then the
// two check boxes.
const std::vector<CTreeListSubItem>& CTreeList::HostCells() {
    static const std::vector<CTreeListSubItem> cells = {
        {kCellAddress, 0}, {kCellCheckBox, 0}, {kCellCheckBox, 1}};
    return cells;
}

// An invalid index stands for root_. Any other index carries the item pointer that index() or
// IndexOf put into createIndex.
CTreeListItem* CTreeList::ItemFor(const QModelIndex& index) const {
    if (!index.isValid()) {
        return const_cast<CTreeListItem*>(&root_);
    }
    return static_cast<CTreeListItem*>(index.internalPointer());
}

// Unlike ItemFor, an invalid index gives null rather than the root.
const CTreeListItem* CTreeList::ItemAt(const QModelIndex& index) const {
    return index.isValid() ? ItemFor(index) : nullptr;
}

// Finds the row by a linear search among the parent's children, so the cost grows with the number
// of siblings. root_, which has no parent, and an item not found among them give an invalid index.
QModelIndex CTreeList::IndexOf(const CTreeListItem* item, int column) const {
    if (item == nullptr || item->parent == nullptr) {
        return {};
    }
    const auto& siblings = item->parent->children;
    for (size_t row = 0; row < siblings.size(); ++row) {
        if (siblings[row].get() == item) {
            return createIndex(static_cast<int>(row), column, const_cast<CTreeListItem*>(item));
        }
    }
    return {};
}

// Out-of-range rows or columns give an invalid index; the column must be below kColumnCount.
QModelIndex CTreeList::index(int row, int column, const QModelIndex& parent) const {
    const CTreeListItem* owner = ItemFor(parent);
    if (row < 0 || column < 0 || column >= kColumnCount ||
        static_cast<size_t>(row) >= owner->children.size()) {
        return {};
    }
    return createIndex(row, column, owner->children[static_cast<size_t>(row)].get());
}

QModelIndex CTreeList::parent(const QModelIndex& child) const {
    if (!child.isValid()) {
        return {};
    }
    const CTreeListItem* item = ItemFor(child);
    // Children of root_ are top-level rows, so their parent is the invalid index.
    if (item->parent == nullptr || item->parent == &root_) {
        return {};
    }
    return IndexOf(item->parent, 0);
}

int CTreeList::rowCount(const QModelIndex& parent) const {
    // Only column 0 has children.
    if (parent.isValid() && parent.column() != 0) {
        return 0;
    }
    return static_cast<int>(ItemFor(parent)->children.size());
}

int CTreeList::columnCount(const QModelIndex& /*parent*/) const {
    return kColumnCount;
}

// Only the two check-box columns have captions; every other column gets an empty string.
QString CTreeList::ColumnCaption(int column) const {
    if (column == kColUseDdns) {
        return useDdnsText_;
    }
    if (column == kColNotLocal) {
        return notLocalText_;
    }
    return {};
}

// kCellKindRole gives 0 for group rows and for the text column. For a host cell it gives the kind
// of HostCells()[column - 1].
QVariant CTreeList::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const CTreeListItem* item = ItemFor(index);
    const bool top = item->IsTopLevel();
    const int column = index.column();
    if (role == kTopLevelRole) {
        return top;
    }
    if (role == kCellKindRole) {
        return top || column == kColText ? 0 : HostCells()[static_cast<size_t>(column - 1)].kind;
    }
    if (column == kColText) {
        // The text column answers the display, accessibility and tooltip roles with the same text.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
            return item->text;
        }
        return {};
    }
    // Group rows have nothing in the columns after the text.
    if (top) {
        return {};
    }
    switch (column) {
        case kColAddress:
            if (role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::AccessibleTextRole) {
                return QString::fromStdString(item->shown.address);
            }
            break;
        case kColUseDdns:
        case kColNotLocal: {
            // A check cell's display text is its column caption, which CTreeListItemCheckBox draws
            // beside the box.
            const bool checked = column == kColUseDdns ? item->shown.useDdns : item->shown.notLocal;
            if (role == Qt::CheckStateRole) {
                return checked ? Qt::Checked : Qt::Unchecked;
            }
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
                return ColumnCaption(column);
            }
            break;
        }
        default:
            break;
    }
    return {};
}

// Accepts only host rows: the address under EditRole, and the two boxes under CheckStateRole. A
// value equal to the shown one returns false, with no signal and no edited flag.
bool CTreeList::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid()) {
        return false;
    }
    CTreeListItem* item = ItemFor(index);
    if (item->IsTopLevel()) {
        return false;
    }
    const int column = index.column();
    if (column == kColAddress && role == Qt::EditRole) {
        const std::string address = value.toString().toStdString();
        if (address == item->shown.address) {
            return false;
        }
        item->shown.address = address;
        // The edited flag makes later Refills keep this value instead of the refilled one.
        item->addressEdited = true;
    } else if ((column == kColUseDdns || column == kColNotLocal) && role == Qt::CheckStateRole) {
        const bool checked = value.toInt() == Qt::Checked;
        bool& field = column == kColUseDdns ? item->shown.useDdns : item->shown.notLocal;
        if (field == checked) {
            return false;
        }
        field = checked;
        (column == kColUseDdns ? item->useDdnsEdited : item->notLocalEdited) = true;
    } else {
        return false;
    }
    // Each accepted change emits dataChanged for the role and DisplayRole, followed by one Edited.
    emit dataChanged(index, index, {role, Qt::DisplayRole});
    emit Edited();
    return true;
}

// Host rows are editable in the address column and user-checkable in the two box columns. Group
// rows are only enabled and selectable.
Qt::ItemFlags CTreeList::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (!ItemFor(index)->IsTopLevel()) {
        if (index.column() == kColAddress) {
            flags |= Qt::ItemIsEditable;
        } else if (index.column() == kColUseDdns || index.column() == kColNotLocal) {
            flags |= Qt::ItemIsUserCheckable;
        }
    }
    return flags;
}

QVariant CTreeList::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        return ColumnCaption(section);
    }
    return {};
}

// The group's zone and text are always stored, but the signal goes out only when the shown text
// changed.
void CTreeList::UpdateGroup(CTreeListItem& item, const TreeGroup& group) {
    item.group.zone = group.zone;
    item.group.text = group.text;
    const QString text = QString::fromStdString(group.text);
    if (text != item.text) {
        item.text = text;
        const QModelIndex at = IndexOf(&item, kColText);
        emit dataChanged(at, at);
    }
}

// given always takes the refilled host. shown takes it too, except for fields the user edited. If
// an edited address meets a refill with another address, shown keeps the user's value and given
// gets the refill's. Every change flag is computed before shown is overwritten.
void CTreeList::UpdateHost(CTreeListItem& item, const TreeHost& host) {
    item.given = host;
    TreeHost next = host;
    if (item.addressEdited) {
        next.address = item.shown.address;
    }
    if (item.useDdnsEdited) {
        next.useDdns = item.shown.useDdns;
    }
    if (item.notLocalEdited) {
        next.notLocal = item.shown.notLocal;
    }
    const QString text = HostText(host);
    const bool textChanged = text != item.text;
    const bool addressChanged = next.address != item.shown.address;
    const bool useDdnsChanged = next.useDdns != item.shown.useDdns;
    const bool notLocalChanged = next.notLocal != item.shown.notLocal;
    item.text = text;
    item.shown = next;
    // One signal per changed cell: the view refreshes an open editor only for the cell named alone.
    const auto changed = [&](bool flag, int column) {
        if (flag) {
            const QModelIndex at = IndexOf(&item, column);
            emit dataChanged(at, at);
        }
    };
    changed(textChanged, kColText);
    changed(addressChanged, kColAddress);
    changed(useDdnsChanged, kColUseDdns);
    changed(notLocalChanged, kColNotLocal);
}

// Phase one counts each key in the new list and removes surplus rows. With "a" twice in the new
// list and three "a" rows now, the third "a" row goes. Removal runs from the back so the row
// numbers still to remove stay valid.
template <typename Source, typename KeyOf, typename Make, typename Update>
void CTreeList::SyncChildren(CTreeListItem& parent, const std::vector<Source>& sources, KeyOf keyOf,
                             Make make, Update update) {
    const QModelIndex parentIndex = IndexOf(&parent, 0);
    auto& children = parent.children;
    // Rows whose key the new list no longer holds (as often as it holds it) go first, from the back.
    std::unordered_map<std::string, int> wanted;
    for (const Source& source : sources) {
        ++wanted[keyOf(source)];
    }
    std::vector<int> gone;
    for (size_t row = 0; row < children.size(); ++row) {
        int& left = wanted[children[row]->key];
        if (left > 0) {
            --left;
        } else {
            gone.push_back(static_cast<int>(row));
        }
    }
    for (auto row = gone.rbegin(); row != gone.rend(); ++row) {
        beginRemoveRows(parentIndex, *row, *row);
        children.erase(children.begin() + *row);
        endRemoveRows();
    }
    // Then each position takes its row: kept in place, moved up from further down, or new.
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string key = keyOf(sources[i]);
        size_t found = i;
        while (found < children.size() && children[found]->key != key) {
            ++found;
        }
        const int row = static_cast<int>(i);
        if (found == children.size()) {
            beginInsertRows(parentIndex, row, row);
            auto item = std::make_unique<CTreeListItem>();
            item->parent = &parent;
            item->key = key;
            // New rows are filled by make and get no update call.
            make(*item, sources[i]);
            children.insert(children.begin() + row, std::move(item));
            endInsertRows();
            continue;
        }
        if (found != i) {
            const int from = static_cast<int>(found);
            // The destination row i lies above found, so the row lands before the one now at i.
            // With rows [b, a] and sources [a, b], i = 0 finds "a" at row 1 and moves it to row 0.
            beginMoveRows(parentIndex, from, from, parentIndex, row);
            auto item = std::move(children[found]);
            children.erase(children.begin() + from);
            children.insert(children.begin() + row, std::move(item));
            endMoveRows();
        }
        // Kept and moved rows are brought up to date in place.
        update(*children[i], sources[i]);
    }
}

void CTreeList::Refill(const DomainTreeModel& model) {
    // Captions are compared as raw strings. On a change the header and every host's check cells
    // are signalled, one range per group from its first row's first box to its last row's second
    // box.
    if (model.useDdnsText != useDdnsTextRaw_ || model.notLocalText != notLocalTextRaw_) {
        useDdnsTextRaw_ = model.useDdnsText;
        notLocalTextRaw_ = model.notLocalText;
        useDdnsText_ = QString::fromStdString(model.useDdnsText);
        notLocalText_ = QString::fromStdString(model.notLocalText);
        emit headerDataChanged(Qt::Horizontal, kColUseDdns, kColNotLocal);
        for (const auto& group : root_.children) {
            if (!group->children.empty()) {
                emit dataChanged(IndexOf(group->children.front().get(), kColUseDdns),
                                 IndexOf(group->children.back().get(), kColNotLocal));
            }
        }
    }
    // Groups are synced first, so that root_.children[g] lines up with model.groups[g] in the host
    // pass below.
    SyncChildren(
        root_, model.groups, [](const TreeGroup& g) { return g.zone; },
        [](CTreeListItem& item, const TreeGroup& g) {
            item.group.zone = g.zone;
            item.group.text = g.text;
            item.text = QString::fromStdString(g.text);
        },
        [this](CTreeListItem& item, const TreeGroup& g) { UpdateGroup(item, g); });
    for (size_t g = 0; g < model.groups.size(); ++g) {
        SyncChildren(
            *root_.children[g], model.groups[g].hosts, [](const TreeHost& h) { return h.host; },
            [](CTreeListItem& item, const TreeHost& h) {
                // A new host shows exactly what the refill gave and has no edited flags.
                item.given = h;
                item.shown = h;
                item.text = HostText(h);
            },
            [this](CTreeListItem& item, const TreeHost& h) { UpdateHost(item, h); });
    }
}

// Returns the shown values: the last refill with the user's edits on top. Groups take their stored
// zone and text.
DomainTreeModel CTreeList::Read() const {
    DomainTreeModel model;
    model.useDdnsText = useDdnsTextRaw_;
    model.notLocalText = notLocalTextRaw_;
    model.groups.reserve(root_.children.size());
    for (const auto& group : root_.children) {
        TreeGroup out = group->group;
        out.hosts.reserve(group->children.size());
        for (const auto& host : group->children) {
            out.hosts.push_back(host->shown);
        }
        model.groups.push_back(std::move(out));
    }
    return model;
}

// Clears only the flags. The shown values stay until the next Refill, which then takes the
// refilled values for every field.
void CTreeList::DiscardEdits() {
    for (const auto& group : root_.children) {
        for (const auto& host : group->children) {
            host->addressEdited = host->useDdnsEdited = host->notLocalEdited = false;
        }
    }
}

// Every host's first box is marked edited, even where its value does not change, so a later Refill
// keeps the value. Only changed cells are signalled, and no Edited is emitted.
void CTreeList::SetAllFirstBoxes(bool checked) {
    for (const auto& group : root_.children) {
        for (const auto& host : group->children) {
            host->useDdnsEdited = true;
            if (host->shown.useDdns != checked) {
                host->shown.useDdns = checked;
                const QModelIndex at = IndexOf(host.get(), kColUseDdns);
                emit dataChanged(at, at, {Qt::CheckStateRole, Qt::DisplayRole});
            }
        }
    }
}

}  // namespace ravel::window
