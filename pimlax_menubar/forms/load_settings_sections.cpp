/*
 * Builds the groups that the requested part calls for and feeds them all from one place. sync
 * bundles the binding's settings with the stored plan, the read error and the options, and gives
 * the same bundle to each group that exists. A change signalled by the binding, a new plan and a
 * language change all end in sync.
 */
#include "forms/load_settings_sections.h"

#include <QEvent>
#include <QVBoxLayout>

#include "forms/launch_group.h"
#include "forms/placement_group.h"
#include "forms/power_group.h"
#include "placement/settings_binding.h"

namespace forms {

LoadSettingsSections::LoadSettingsSections(std::optional<PlacementPlan> plan,
                                           placement::SettingsBinding& settings,
                                           std::optional<std::string> planError,
                                           std::function<void()> refreshGPUs, bool showHTTPProfile, Part part,
                                           QWidget* parent)
    : QWidget(parent),
      plan_(std::move(plan)),
      settings_(settings),
      planError_(std::move(planError)),
      showHTTPProfile_(showHTTPProfile),
      part_(part) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  // A group that the part leaves out keeps its null pointer, which sync tests before use.
  if (pages::showsPlacement(part)) {
    placement_ = new PlacementGroup(settings, std::move(refreshGPUs), this);
    column->addWidget(placement_);
  }
  if (pages::showsLaunch(part)) {
    launch_ = new LaunchGroup(settings, this);
    column->addWidget(launch_);
  }
  if (pages::showsPower(part)) {
    power_ = new PowerGroup(settings, this);
    column->addWidget(power_);
  }
  column->addStretch(1);
  // The signal reports later changes only, so the first fill is the direct call that follows.
  connect(&settings_, &placement::SettingsBinding::changed, this, &LoadSettingsSections::sync);
  sync();
}

void LoadSettingsSections::setPlan(std::optional<PlacementPlan> plan, std::optional<std::string> planError) {
  plan_ = std::move(plan);
  planError_ = std::move(planError);
  sync();
}

void LoadSettingsSections::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) sync();
}

void LoadSettingsSections::sync() {
  // The settings are read once, so all groups show the same state. The plan is passed as a pointer
  // into plan_, null when there is none, and is valid only until setPlan replaces it; a group that
  // needs it later must keep a copy.
  const ModelSettings settings = settings_.get();
  const pages::LoadSettingsInput input{plan_ ? &*plan_ : nullptr, settings, planError_, showHTTPProfile_,
                                       part_};
  if (placement_) placement_->sync(input);
  if (launch_) launch_->sync(input);
  if (power_) power_->sync(input);
}

}  // namespace forms
