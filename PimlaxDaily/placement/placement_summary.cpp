// The plan's one-line placement text, in the placement's own order.
#include <string>

#include "configs/plan_config_gpus.h"
#include "placement/placement_plan.h"

std::string PlacementPlan::placementSummary(const ModelSettings& chosen) const {
  const std::string layerCount = "amd_layers=" + std::to_string(chosen.amdLayers);
  const auto placement = request(chosen);
  // A request without devices also falls back to the bare layer count.
  if (!placement || placement->devices.empty()) return layerCount;
  const auto gpus = configGPUs(*this, chosen);
  std::string text;
  for (std::size_t i = 0; i < placement->devices.size(); ++i) {
    if (i > 0) text += " + ";
    // The index check covers a GPU list shorter than the placement; the remaining devices show
    // their id.
    text += i < gpus.size() ? gpus[i].name : placement->devices[i].device_id;
    text += " " + std::to_string(placement->devices[i].layers) + " layers";
  }
  // An explicit placement states its own split, so amdLayers is not shown beside it.
  if (chosen.gpuPlacement) return text;
  return text + " (" + layerCount + ")";
}
