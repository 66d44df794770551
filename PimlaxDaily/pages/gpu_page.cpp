#include "pages/gpu_page.h"

#include <algorithm>

namespace pages {

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return text;
}

}  // namespace

std::vector<Configuration> configurationsUsing(const GPUDevice& device, const ConfigStore& configs,
                                               const std::vector<GPUDevice>& connected) {
  std::vector<Configuration> found;
  for (const auto& [name, configuration] : configs.configurations) {
    bool uses = std::any_of(configuration.gpus.begin(), configuration.gpus.end(),
                            [&](const ConfigGPU& gpu) { return gpu.device_id == device.device_id; });
    for (const auto& [saved, present] : configuration.matching(connected))
      uses = uses || present.device_id == device.device_id;
    if (uses) found.push_back(configuration);
  }
  // Plain byte order: no locale and no normalisation.
  std::sort(found.begin(), found.end(),
            [](const Configuration& a, const Configuration& b) { return a.name < b.name; });
  return found;
}

bool isNetworkGPU(const GPUDevice& device) {
  return device.backend.starts_with("rpc-") || device.device_id.starts_with("rpc:");
}

bool isStatusGPU(const std::optional<DailyStatus>& status, const std::string& deviceId) {
  if (!status || !status->egpuPCI) return false;
  return lowered(deviceId).starts_with("pci:" + lowered(*status->egpuPCI));
}

}  // namespace pages
