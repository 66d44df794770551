#pragma once

#include <QWidget>
#include <optional>
#include <string>

class DailyModel;
class QScrollArea;

namespace kit {
class Ports;
}

namespace dashboard {

// One GPU's page: its state, what runs on it, the configurations that use it,
// the status's details for the external GPU, and a new configuration on it.
class GPUPage : public QWidget {
  Q_OBJECT
 public:
  GPUPage(DailyModel& store, kit::Ports& ports, const std::string& deviceId, QWidget* parent = nullptr);
  const std::optional<std::string>& target() const { return target_; }

 private:
  void rebuildLater();
  void rebuild();
  QWidget* leftForm();
  QWidget* rightForm();

  DailyModel& store_;
  kit::Ports& ports_;
  std::string deviceId_;
  std::optional<std::string> target_;
  QScrollArea* left_ = nullptr;
  QScrollArea* right_ = nullptr;
  bool rebuildQueued_ = false;
};

}  // namespace dashboard
