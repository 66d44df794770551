#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configs/config_store.h"
#include "nodes/node_state.h"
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

// What the page's state column shows, as read from the store: equal facts draw the same column.
struct GPUStateFacts {
  GPUDevice device;
  bool connected = false;
  std::optional<DailyStatus> status;
  std::optional<std::string> statusError;
  std::optional<NodeState> node;  // the device's node, when it has one the store knows
  std::vector<Configuration> configurations;
  std::optional<std::string> loadedTitle;  // the title of the loaded configuration's model
  std::optional<std::string> loadedName;   // the loaded configuration's name as saved now
  bool commandRunning = false;
  friend bool operator==(const GPUStateFacts&, const GPUStateFacts&) = default;
};

// What the page's column that makes a configuration shows.
struct GPUCreateFacts {
  std::vector<std::string> models;  // registered models that are not the Mac GPU's
  bool connected = false;
  bool network = false;
  std::string support;  // the network GPU's support text
  friend bool operator==(const GPUCreateFacts&, const GPUCreateFacts&) = default;
};

}  // namespace pages
