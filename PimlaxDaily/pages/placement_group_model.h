#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pages/layer_split_model.h"
#include "pages/load_settings_form.h"
#include "pages/memory_bar_model.h"

// The placement group of the load-settings form: which case it shows and
// everything each case draws.
namespace pages {

enum class PlacementCase {
  noPlan,    // the plan is being read, or reading it failed
  metal,     // a Metal plan: no split controls
  twoWay,    // external GPU and Metal
  multiGPU,  // the multi-GPU split editor
};

struct PlacementGroupModel {
  std::string header;
  PlacementCase kind = PlacementCase::noPlan;
  // No plan: the plan's error (red, as written) or "computing" (secondary).
  std::string status;
  ColourRole statusTint = ColourRole::secondary;
  // A Metal plan.
  std::string metalLabel;
  std::string mmproj;
  std::string metalCaption;
  // Any other plan: the Metal-load picker, shown with two or more levels.
  bool metalLevelShown = false;
  std::string metalLevelLabel;
  std::vector<std::string> metalLevelOptions;  // "high", then "low" when offered
  std::vector<std::string> metalLevelValues;
  int metalLevel = -1;  // none checked for a level without an option
  std::optional<std::string> metalLevelCaption;
  // The two-way split.
  std::string placementLabel;
  std::vector<std::string> placementOptions;
  int placement = 0;
  bool placementEnabled = false;
  std::optional<LayerSplitModel> layerRow;
  bool layerRowEnabled = false;
  std::optional<std::string> placeholderCaption;  // when no split is known
  std::string placeholderTooltip;
  std::optional<std::string> noWholeFit;
  std::optional<MemoryBarModel> amdBar;
  std::optional<MemoryBarModel> metalBar;
  // The verdict line (two-way) or the one conditions text (multi-GPU).
  std::optional<std::string> verdict;
  ColourRole verdictTint = ColourRole::error;
  bool verdictIsCaption = false;
};

PlacementGroupModel placementGroup(const LoadSettingsInput& input);

// The layer count that choosing a "配置" option writes: 0 for the whole
// model, else the largest fitting count (1 when none fits).
std::int64_t placementLayers(const PlacementPlan& plan, int option);
ModelSettings choosingLayers(const ModelSettings& settings, std::int64_t layers);
ModelSettings choosingMetalLevel(const ModelSettings& settings, const std::string& level);

}  // namespace pages
