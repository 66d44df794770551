#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "pages/load_settings_form.h"
#include "placement/placement_plan.h"

namespace placement {
class SettingsBinding;
}  // namespace placement

namespace forms {

class LaunchGroup;
class PlacementGroup;
class PowerGroup;

// The one form that shows and edits a model's load settings against its
// placement plan: the placement, launch and power groups, as `part` asks.
// It keeps no copy of the settings: every control writes one whole value
// through the binding, and every change the binding signals is shown in
// place (the profile editor's text and cursor, the disclosure state and an
// open picker survive). The embedding page hands over a newly read plan with
// `setPlan`.
class LoadSettingsSections : public QWidget {
  Q_OBJECT
 public:
  using Part = pages::LoadSettingsPart;

  // `settings` is owned by the caller and must outlive the form; `refreshGPUs`
  // goes to the multi-GPU split editor only and may be empty.
  LoadSettingsSections(std::optional<PlacementPlan> plan, placement::SettingsBinding& settings,
                       std::optional<std::string> planError, std::function<void()> refreshGPUs,
                       bool showHTTPProfile, Part part, QWidget* parent = nullptr);

  // The plan read now (absent while it is read again or when reading failed)
  // and why reading it failed.
  void setPlan(std::optional<PlacementPlan> plan, std::optional<std::string> planError);
  const std::optional<PlacementPlan>& plan() const { return plan_; }
  const std::optional<std::string>& planError() const { return planError_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void sync();
  std::optional<PlacementPlan> plan_;
  placement::SettingsBinding& settings_;
  std::optional<std::string> planError_;
  bool showHTTPProfile_;
  Part part_;
  PlacementGroup* placement_ = nullptr;
  LaunchGroup* launch_ = nullptr;
  PowerGroup* power_ = nullptr;
};

}  // namespace forms
