#pragma once

#include <QWidget>
#include <optional>

#include "pages/comfy_settings.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace settings {

// The remote ComfyUI servers the image tool knows: each server's state, address, error and jobs,
// and the fields that register a new one. The four typed texts live as long as the section.
class RemoteComfySection : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteComfySection(store::SettingsStore& store, QWidget* parent = nullptr);
  // Redraws from the store, keeping the typed texts.
  void refresh();

 private:
  void rebuildServers(const pages::RemoteSectionView& view);
  void remove(const std::string& id);
  void cancel(const std::string& id, const std::string& job);
  void add();

  store::SettingsStore& store_;
  std::optional<pages::RemoteSectionView> shown_;
  kit::form::Section* section_;
  kit::form::RoleLabel* missing_;
  kit::form::RoleLabel* error_;
  kit::form::RoleLabel* empty_;
  QWidget* servers_;
  QVBoxLayout* serverRows_;
  QWidget* fields_;
  QLineEdit* newId_;
  QLineEdit* newUrl_;
  QLineEdit* newName_;
  QLineEdit* newAuthEnv_;
  QWidget* buttons_;
  QPushButton* refresh_;
  QPushButton* add_;
};

}  // namespace settings
