#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "pages/gpu_page.h"

class DailyModel;
class QComboBox;
class QPushButton;
class QScrollArea;

namespace kit {
class Ports;
class UserHold;
}  // namespace kit
namespace kit::form {
class RoleLabel;
}  // namespace kit::form

namespace dashboard {

// One GPU's page: its state, what runs on it, the configurations that use it,
// the status's details for the external GPU, and a new configuration on it.
class GPUPage : public QWidget {
  Q_OBJECT
 public:
  GPUPage(DailyModel& store, kit::Ports& ports, const std::string& deviceId, QWidget* parent = nullptr);
  const std::optional<std::string>& target() const { return target_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuildLater();
  void rebuild();
  pages::GPUStateFacts stateFacts() const;
  pages::GPUCreateFacts createFacts() const;
  QWidget* leftForm();
  QWidget* rightForm();
  void updateCreate(bool force = false);

  DailyModel& store_;
  kit::Ports& ports_;
  std::string deviceId_;
  std::optional<std::string> target_;
  QScrollArea* left_ = nullptr;
  QScrollArea* right_ = nullptr;
  bool rebuildQueued_ = false;
  // The facts the columns on screen show.
  std::optional<pages::GPUStateFacts> shownState_;
  pages::GPUCreateFacts shownCreate_;
  kit::UserHold* hold_ = nullptr;
  QComboBox* picker_ = nullptr;
  QPushButton* make_ = nullptr;
  kit::form::RoleLabel* networkNote_ = nullptr;
};

}  // namespace dashboard
