#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "pages/settings_panes.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit {
class Ports;
class RowListView;
namespace form {
class Section;
}  // namespace form
}  // namespace kit

namespace settings {

// The external OpenAI-compatible servers: one section per registered one with its model IDs, in
// one item view (an endpoint may offer hundreds of models), and a name and address to register
// another. The typed texts are sent as typed and kept.
class ExternalAPIsPane : public QWidget {
  Q_OBJECT
 public:
  ExternalAPIsPane(store::SettingsStore& model, kit::Ports& ports, QWidget* parent = nullptr);

 private:
  void refreshList();
  void refreshAdding();
  void refreshReadError();
  store::SettingsStore& model_;
  kit::Ports& ports_;
  kit::form::Section* listSection_ = nullptr;
  kit::RowListView* list_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* readError_ = nullptr;
  QLabel* nameRefusal_ = nullptr;
  QPushButton* add_ = nullptr;
  // The endpoints on screen and whether a store action ran, for what their buttons send.
  std::shared_ptr<const std::vector<ExternalAPI>> shown_ = std::make_shared<const std::vector<ExternalAPI>>();
  bool busy_ = false;
};

}  // namespace settings
