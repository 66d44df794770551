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
// connected device that stands for one of their GPUs, by name as the configurations' list orders
// them (numbers by value).
std::vector<Configuration> configurationsUsing(const GPUDevice& device, const ConfigStore& configs,
                                               const std::vector<GPUDevice>& connected);

// The page's device as the store knows it now (`known`: the devices and the nodes' placeholders);
// else as a saved configuration remembers it, not connected; only its id when none does.
GPUDevice shownGPU(const std::string& id, const std::vector<GPUDevice>& known, const ConfigStore& configs);

// The page's title: the device's name, or that it is not connected when no name is known.
std::string gpuTitle(const GPUDevice& device);

// The line under the title: the connection, the id and the backend, those known, between separators.
std::string gpuCaption(const GPUDevice& device);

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
  std::string statusTitle;        // the status's line, an image engine's load named as the engine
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
