#pragma once

#include <QWidget>

#include <optional>

#include "pages/launch_group_model.h"
#include "placement/placement_plan.h"

namespace kit::form {
class Section;
}
class QLabel;
class QSlider;
namespace kit {
class LinkButton;
}

namespace placement {
class SettingsBinding;
}  // namespace placement

namespace forms {

class SpeculativeSettingsSection;

// The launch group of the load-settings form: the speculative section, then
// the Context and output-limit section.
class LaunchGroup : public QWidget {
  Q_OBJECT
 public:
  explicit LaunchGroup(placement::SettingsBinding& settings, QWidget* parent = nullptr);
  void sync(const pages::LoadSettingsInput& input);

 private:
  placement::SettingsBinding& settings_;
  std::optional<PlacementPlan> plan_;
  pages::LaunchGroupModel model_;
  SpeculativeSettingsSection* speculative_;
  kit::form::Section* section_;
  QLabel* contextTitle_;
  QLabel* contextValue_;
  QLabel* contextRefusal_;  // under the value it speaks of
  QSlider* context_;
  QLabel* metalNote_;
  QLabel* summary_;
  QLabel* largest_;
  kit::LinkButton* smaller_;
  QLabel* help_;
  QWidget* outputRow_;
  QLabel* outputTitle_;
  QLabel* outputValue_;
  QSlider* output_;
  QLabel* applyNote_;
};

}  // namespace forms
