// STAND-IN for the domain tree list widget (replaced by the real one).
#include "client/window/tree_list.h"

namespace ravel::window {

CTreeListCtrl::CTreeListCtrl(QWidget* parent) : QTreeView(parent) {}

void CTreeListCtrl::Refill(const ravel::DomainTreeModel& model) {
    model_ = model;
}

ravel::DomainTreeModel CTreeListCtrl::Read() const {
    return model_;
}

void CTreeListCtrl::DiscardEdits() {}

}  // namespace ravel::window
