#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit {
class Ports;
}

namespace settings {

// The folders searched for GGUF files: a switch per folder, removal of the ones the user added,
// and the folder chooser. It keeps nothing of its own; every row shows the store's list.
class FoldersPane : public QWidget {
  Q_OBJECT
 public:
  FoldersPane(store::SettingsStore& model, kit::Ports& ports, QWidget* parent = nullptr);

 private:
  void refresh();
  void showError();
  store::SettingsStore& model_;
  QVBoxLayout* rows_ = nullptr;
  QLabel* error_ = nullptr;
};

}  // namespace settings
