#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "pages/settings_panes.h"

class QLabel;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit {
class Ports;
class RowListView;
}  // namespace kit

namespace settings {

// The folders searched for GGUF files: a switch per folder, removal of the ones the user added,
// and the folder chooser. It keeps nothing of its own; every row shows the store's list, in one
// item view (a list file may name thousands of folders).
class FoldersPane : public QWidget {
  Q_OBJECT
 public:
  FoldersPane(store::SettingsStore& model, kit::Ports& ports, QWidget* parent = nullptr);

 private:
  void refresh();
  void showError();
  void pressed(const QString& key, const QString& button);
  store::SettingsStore& model_;
  kit::RowListView* list_ = nullptr;
  QLabel* unreadable_ = nullptr;
  QLabel* none_ = nullptr;
  QLabel* error_ = nullptr;
  // The rows on screen, by position: what a press on a row's switch or remove button sends.
  std::shared_ptr<const std::vector<ModelFolder>> shown_ = std::make_shared<const std::vector<ModelFolder>>();
};

}  // namespace settings
