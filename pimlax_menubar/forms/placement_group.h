/*
 * Declares a form section that keeps its labels, pickers and bars as members and takes new state
 * through `sync`. The Metal level has its own step, `syncMetalLevel`, which reads the derived page
 * model instead of the raw form input. Between calls the section keeps the settings binding, the
 * refresh callback and an optional plan.
 */
#pragma once

#include <functional>
#include <optional>

#include "kit/form_kit.h"
#include "pages/placement_group_model.h"
#include "placement/placement_plan.h"

class QLabel;
namespace kit {
class LeadingLabeledContent;
class SegmentedPicker;
}  // namespace kit

namespace placement {
class GPULabel;
class MultiGPUSplitView;
class SettingsBinding;
}  // namespace placement

namespace forms {

class LayerSplitView;
class MemoryBar;

// The placement group of the load-settings form: no plan, a Metal plan, the
// two-way split or the multi-GPU split editor.
class PlacementGroup : public kit::form::Section {
  Q_OBJECT
 public:
  PlacementGroup(placement::SettingsBinding& settings, std::function<void()> refreshGPUs,
                 QWidget* parent = nullptr);
  void sync(const pages::LoadSettingsInput& input);

 private:
  void syncMetalLevel(const pages::PlacementGroupModel& m);
  // Held by reference: the binding must outlive this section.
  placement::SettingsBinding& settings_;
  std::function<void()> refresh_;
  std::optional<PlacementPlan> plan_;
  QLabel* status_;
  placement::GPULabel* metalLabel_;
  QLabel* mmproj_;
  QLabel* metalCaption_;
  kit::LeadingLabeledContent* metalLevelRow_;
  kit::SegmentedPicker* metalLevel_;
  std::vector<std::string> metalLevelValues_;
  QLabel* metalLevelCaption_;
  kit::LeadingLabeledContent* placementRow_;
  kit::SegmentedPicker* placement_;
  LayerSplitView* layerRow_;
  QWidget* placeholder_;
  QLabel* placeholderCaption_;
  QLabel* noWholeFit_;
  MemoryBar* amdBar_;
  MemoryBar* metalBar_;
  // Null while there is no split editor, so test it before use. The other widget pointers have no
  // initialiser and hold nothing valid until the constructor sets them.
  placement::MultiGPUSplitView* multi_ = nullptr;
  QLabel* verdict_;
};

}  // namespace forms
