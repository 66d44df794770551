#pragma once

#include <vector>

#include "configs/config_gpu.h"
#include "placement/model_settings.h"
#include "placement/placement_plan.h"

// The GPUs that the plan's placement for `settings` uses, in the placement's
// order, as a configuration lists them: named as the plan's inventory (or,
// failing that, its known GPUs) names them, else by their id. Empty when the
// plan gives no placement.
std::vector<ConfigGPU> configGPUs(const PlacementPlan& plan, const ModelSettings& settings);
