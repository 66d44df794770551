#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "pages/model_detail.h"

class QHBoxLayout;
class QPushButton;

namespace store {
class ModelsStore;
}  // namespace store

namespace models {

// The action row of a model's detail page: save, register, load or switch, save and reload, eject.
// It reads the model's row, plan, draft and the store's state again on every change the store
// publishes; each button calls exactly one store method with the model id.
class ModelActionRow : public QWidget {
  Q_OBJECT
 public:
  ModelActionRow(store::ModelsStore& store, std::string id, QWidget* parent = nullptr);
  // The buttons shown now, in order.
  std::vector<QPushButton*> buttons() const { return buttons_; }
  // Reads the store again (the page calls it on its own redraw).
  void refresh();

 private:
  void act(pages::ModelActionCall call);
  store::ModelsStore& store_;
  std::string id_;
  QHBoxLayout* line_;
  std::vector<QPushButton*> buttons_;
  std::vector<pages::ModelActionButton> shown_;
  bool built_ = false;
};

// What the row reads of the store for a model.
pages::ModelActionInputs modelActionInputs(const store::ModelsStore& store, const std::string& id);

}  // namespace models
