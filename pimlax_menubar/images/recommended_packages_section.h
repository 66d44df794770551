#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "pages/nodes_tab.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace kit {
class LeadingLabeledContent;
}

namespace images {

// Installs the recommended Python packages into the PyTorch lane's ComfyUI through the store, and
// shows the last installation's result or error, which live in the store.
class RecommendedPackagesSection : public QWidget {
  Q_OBJECT
 public:
  explicit RecommendedPackagesSection(store::ImageStore& store, QWidget* parent = nullptr);
  // Redraws in place; `pipScript`: the lane's bundle has the package tool.
  void refresh(bool pipScript);

 private:
  store::ImageStore& store_;
  std::optional<pages::PackagesSection> shown_;
  kit::form::Section* section_;
  kit::form::RoleLabel* missing_;
  QProgressBar* progress_;
  kit::form::RoleLabel* installing_;
  QPushButton* button_;
  QWidget* statusRow_;
  QLabel* statusIcon_;
  kit::form::RoleLabel* status_;
  std::vector<kit::LeadingLabeledContent*> rows_;
  kit::form::RoleLabel* restart_;
  kit::form::RoleLabel* message_;
  kit::form::RoleLabel* error_;
};

}  // namespace images
