#pragma once

#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/row_list.h"
#include "pages/my_models.h"

class QAbstractScrollArea;

namespace store {
class ModelsStore;
}  // namespace store

namespace kit {
class Ports;
}  // namespace kit

namespace models {

// The registered models with their state and buttons, then the models the
// registered external endpoints offer, each with its identifier to copy. One
// item view holds both sections: only the rows in sight are drawn and carry
// buttons, and a change moves, adds, removes or redraws single rows by key.
class MyModels : public QWidget {
  Q_OBJECT
 public:
  MyModels(store::ModelsStore& store, kit::Ports& ports, QWidget* parent = nullptr);

  // The scrolling list (tests read its position and rows).
  kit::RowListView* list() const { return list_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redraw(bool fresh = false);
  // Makes again, from the rows the store rewrote (their places) and the models whose state may
  // have changed, those lines alone, and sets their rows in place; false (nothing done) when a row
  // came into or left the list, or many lines changed.
  bool updateInPlace(const std::vector<std::size_t>& changedRows);
  void pressed(const QString& key, const QString& button);

  store::ModelsStore& store_;
  kit::Ports& ports_;
  kit::RowListView* list_ = nullptr;
  std::vector<pages::RegisteredModelLine> lines_;
  // Each line's place among the store's rows, and each row's line (-1: not in the list).
  std::vector<std::size_t> rowOfLine_;
  std::vector<int> lineOfRow_;
  // The store's count of row changes the lines were made at.
  std::int64_t rowsSeen_ = 0;
  // The rows made for `lines_`, in their order.
  std::vector<kit::ListRow> registeredRows_;
  std::vector<pages::ExternalModelLine> externalLines_;
  bool drawn_ = false;
};

}  // namespace models
