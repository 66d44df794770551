#pragma once

#include <QWidget>

#include <optional>
#include <vector>

#include "pages/settings_panes.h"
#include "store/daily_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kit {
class Ports;
}

namespace settings {

// The external OpenAI-compatible servers: one section per registered one with its model IDs, and
// a name and address to register another. The typed texts are sent as typed and kept.
class ExternalAPIsPane : public QWidget {
  Q_OBJECT
 public:
  ExternalAPIsPane(DailyModel& model, kit::Ports& ports, QWidget* parent = nullptr);

 private:
  void refreshList();
  void refreshAdding();
  DailyModel& model_;
  kit::Ports& ports_;
  QVBoxLayout* list_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* add_ = nullptr;
  // The sections on screen: equal ones keep their rows.
  std::optional<std::vector<pages::ExternalAPISection>> shown_;
};

}  // namespace settings
