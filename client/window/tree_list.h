// STAND-IN for the domain tree list widget (replaced by the real one): a QTreeView that keeps the last
// model it was given.
#pragma once

#include <QTreeView>

#include "client/main_window_view.h"

namespace ravel::window {

class CTreeListCtrl : public QTreeView {
    Q_OBJECT

  public:
    explicit CTreeListCtrl(QWidget* parent = nullptr);
    void Refill(
        const ravel::DomainTreeModel& model);  // diff refill keeping expansion, scroll, editor, unsaved edits
    ravel::DomainTreeModel Read() const;       // the tree as edited
    void DiscardEdits();                       // the next Refill takes every value

  signals:
    void Changed();

  private:
    ravel::DomainTreeModel model_;
};

}  // namespace ravel::window
