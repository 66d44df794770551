#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pages/load_settings_form.h"

struct PlacementPlan;

// The row that splits a model's layers between the external GPU and Metal:
// its header, the layer strip, the fit strip of split points, the slider's
// range and the legend.
namespace pages {

struct FitCell {
  std::int64_t n = 0;  // layers on the external GPU at this split point
  ColourRole tint = ColourRole::error;
  double opacity = 1;
  std::string tooltip;
  bool current = false;
  friend bool operator==(const FitCell&, const FitCell&) = default;
};

struct LegendItem {
  ColourRole tint;
  double opacity;
  std::string text;
  friend bool operator==(const LegendItem&, const LegendItem&) = default;
};

struct LayerSplitModel {
  std::string amdHeader;    // "eGPU 20 層", orange, "memorychip"
  std::string metalHeader;  // "Metal 29 層", blue, the Mac's symbol
  // Whether each layer cell lies on the external GPU (orange) or on Metal (blue).
  std::vector<bool> externalCells;
  std::vector<FitCell> fits;
  // No strips and no slider for a plan of fewer than one layer: there is
  // nothing to split.
  bool strips = false;
  std::int64_t sliderMin = 1;
  std::int64_t sliderMax = 2;
  std::vector<LegendItem> legend;
  friend bool operator==(const LayerSplitModel&, const LayerSplitModel&) = default;
};

// The fit colour of split point `n`: green when it fits and was verified,
// teal at 0.7 when it fits unverified, else red at 0.55.
std::pair<ColourRole, double> fitColour(const PlacementPlan& plan, std::int64_t n);

LayerSplitModel layerSplit(const PlacementPlan& plan, std::int64_t layers);

}  // namespace pages
