#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "pages/nodes_tab.h"

class DailyModel;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kit {
class LeadingLabeledContent;
}

namespace images {

class GroupedSection;
class RoleLabel;

// Installs the recommended Python packages into the PyTorch lane's ComfyUI through the store, and
// shows the last installation's result or error, which live in the store.
class RecommendedPackagesSection : public QWidget {
  Q_OBJECT
 public:
  explicit RecommendedPackagesSection(DailyModel& store, QWidget* parent = nullptr);
  // Redraws in place; `pipScript`: the lane's bundle has the package tool.
  void refresh(bool pipScript);

 private:
  DailyModel& store_;
  std::optional<pages::PackagesSection> shown_;
  GroupedSection* section_;
  RoleLabel* missing_;
  QProgressBar* progress_;
  RoleLabel* installing_;
  QPushButton* button_;
  QWidget* statusRow_;
  QLabel* statusIcon_;
  RoleLabel* status_;
  std::vector<kit::LeadingLabeledContent*> rows_;
  RoleLabel* restart_;
  RoleLabel* message_;
  RoleLabel* error_;
};

}  // namespace images
