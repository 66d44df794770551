#pragma once

#include <QWidget>
#include <optional>

#include "pages/nodes_tab.h"

namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace images {

// The verdicts the PyTorch lane gave its custom node packs at its last start: one block per pack
// with its state, verdict and reasons, and a footer with the time of the verdicts. Read only.
class CustomNodePacksSection : public QWidget {
  Q_OBJECT
 public:
  explicit CustomNodePacksSection(QWidget* parent = nullptr);
  // Redraws when what it shows changed.
  void refresh(const CustomNodesStatus& status);

 private:
  kit::form::Section* section_;
  kit::form::RoleLabel* footer_;
  std::optional<pages::PacksSection> shown_;
};

// The verdicts' time in the user's locale, date and time in their short forms; none for a time
// that makes no date.
std::optional<std::string> verdictDate(const std::optional<double>& time);

}  // namespace images
