#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configs/config_store.h"
#include "placement/gpu_device.h"
#include "status/daily_status.h"

// What the GPU page derives from the store on every rebuild.
namespace pages {

// The saved configurations that use the device, directly or through a
// connected device that stands for one of their GPUs, by name in code-point order.
std::vector<Configuration> configurationsUsing(const GPUDevice& device, const ConfigStore& configs,
                                               const std::vector<GPUDevice>& connected);

// A GPU of a network node.
bool isNetworkGPU(const GPUDevice& device);

// The external GPU that the status describes is this device.
bool isStatusGPU(const std::optional<DailyStatus>& status, const std::string& deviceId);

}  // namespace pages
