#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/image_status.h"
#include "placement/gpu_device.h"

// The image screen's engine list decided without a screen: the GPU picker's entries, the engine
// that is loaded on the chosen GPU with its eject button, and one row per engine that GPU runs.
namespace pages {

struct EngineListFacts {
  std::optional<std::string> imageAction;
  std::optional<std::string> command;
  std::function<bool(const std::string&)> engineRunning;
  std::function<std::string(const std::string&)> engineTitle;
};

struct EngineList {
  struct GPUEntry {
    std::string id;  // the GPU's device id, the picker's value
    std::string text;
    bool supported = false;  // only a supported entry can be chosen
    friend bool operator==(const GPUEntry&, const GPUEntry&) = default;
  };
  struct Row {
    std::string id;
    std::string title;
    std::string kind;
    bool loaded = false;
    bool shown = false;  // the engine the screen shows on the right
    friend bool operator==(const Row&, const Row&) = default;
  };

  std::string gpuHeader;
  std::vector<GPUEntry> entries;  // every GPU of the store, in its order
  int current = -1;               // the device's entry; -1 without a device
  std::optional<std::string> loaded;
  bool ejectEnabled = false;
  std::string ejectTooltip;
  std::optional<std::string> noHost;  // orange, when there is no device

  bool engines = false;  // the second section shows (only with a device)
  std::string enginesHeader;
  std::vector<Row> rows;
  std::string enginesFooter;
  friend bool operator==(const EngineList&, const EngineList&) = default;
};

EngineList engineList(const ImageStatus& status, const std::optional<GPUDevice>& device,
                      const std::vector<GPUDevice>& hosts, const std::vector<GPUDevice>& gpus,
                      const std::string& shown, const EngineListFacts& facts);

}  // namespace pages
