#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "pages/node_panes.h"

class QLineEdit;
class QPushButton;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit::form {
class RoleLabel;
}  // namespace kit::form

namespace kit {
class Ports;
}

namespace settings {

// The form that registers a network GPU node: its name, address and the folder of the client
// certificate bundle copied from the node. What is typed lives as long as the pane.
class NodesPane : public QWidget {
  Q_OBJECT
 public:
  NodesPane(store::SettingsStore& store, kit::Ports& ports, QWidget* parent = nullptr);
  // The folder chooser; a cancelled chooser keeps the folder chosen before.
  void chooseBundle();
  const std::optional<std::string>& bundle() const { return bundle_; }
  void refresh();

 protected:
  // Each time the pane comes on screen the nodes are read again, so the duplicate check is fresh.
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showFolder();

  store::SettingsStore& store_;
  kit::Ports& ports_;
  std::optional<std::string> bundle_;
  std::optional<pages::NodesPaneView> shown_;
  QLineEdit* name_;
  QLineEdit* address_;
  kit::form::RoleLabel* folder_;
  QString folderText_;
  kit::form::RoleLabel* status_;
  QPushButton* add_;
};

}  // namespace settings
