// Which GPUs an image engine may run on, by what the image tool lists.
#include <algorithm>

#include "configs/config_gpu.h"
#include "configs/configuration.h"
#include "image/image_status.h"
#include "placement/gpu_device.h"

namespace {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

bool ImageStatus::runs(ComfyEngine engine, const ConfigGPU& gpu) const {
  const std::string id = asciiLower(gpu.device_id);
  const EngineGPUs* listed = nullptr;
  if (engines) {
    const auto it = engines->find(std::string(wireName(engine)));
    if (it != engines->end() && (it->second.devices || it->second.pciIds)) listed = &it->second;
  }
  // Without a list only the external R9700 runs image engines.
  if (!listed) return gpu.backend == "hip" && gpu.name == "R9700";

  if (listed->devices) {
    for (const auto& device : *listed->devices) {
      std::string prefix = asciiLower(device);
      if (prefix == id) return true;
      // A prefix stands for the device ids it begins, up to a ":".
      if (!prefix.ends_with(':')) prefix += ':';
      if (id.starts_with(prefix)) return true;
    }
    return false;
  }
  for (const auto& pair : *listed->pciIds)
    if (id.starts_with("pci:" + asciiLower(pair) + ":")) return true;
  return false;
}

bool ImageStatus::runs(ImageChoice choice, const GPUDevice& device) const {
  return runs(choice.engine(), ConfigGPU{device.device_id, device.backend, device.name});
}

bool ImageStatus::runs(const std::optional<ImageChoice>& choice, const GPUDevice& device) const {
  return choice && runs(*choice, device);
}
