/*
 * Answers the GPU page's questions from plain values: which saved configurations use a device,
 * which record stands for an id, how to title and caption it, and whether it is a network GPU or
 * the one in the status. Devices are identified by device_id throughout, so a GPU that is gone can
 * still be looked up in the saved configurations.
 */
#include "pages/gpu_page.h"

#include <algorithm>
#include <utility>

#include "l10n/localized.h"
#include "unicode/name_order.h"
#include "unicode/normalization.h"

namespace pages {

namespace {

std::string lowered(std::string text) {
  // Only ASCII letters change; other bytes, such as those of UTF-8 sequences, pass through, and
  // the locale plays no part.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return text;
}

}  // namespace

std::vector<Configuration> configurationsUsing(const GPUDevice& device, const ConfigStore& configs,
                                               const std::vector<GPUDevice>& connected) {
  std::vector<std::pair<std::string, Configuration>> found;
  for (const auto& [name, configuration] : configs.configurations) {
    bool uses = std::any_of(configuration->gpus.begin(), configuration->gpus.end(),
                            [&](const ConfigGPU& gpu) { return gpu.device_id == device.device_id; });
    // A saved GPU may be represented by a connected device with another id, so the matches count
    // too. Both tests feed one flag, which lists a configuration once even when both hold.
    for (const auto& [saved, present] : configuration->matching(connected))
      uses = uses || present.device_id == device.device_id;
    if (uses) found.emplace_back(unicode::nfc(configuration->name), *configuration);
  }
  // The order of the configurations' list and the Load menu: composed forms, numbers by value.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return unicode::numberAwareLess(a.first, b.first); });
  std::vector<Configuration> sorted;
  sorted.reserve(found.size());
  for (auto& [key, configuration] : found) sorted.push_back(std::move(configuration));
  return sorted;
}

GPUDevice shownGPU(const std::string& id, const std::vector<GPUDevice>& known, const ConfigStore& configs) {
  for (const auto& device : known)
    if (device.device_id == id) return device;
  // Saved records are consulted only after the known devices, so live data wins; the first
  // configuration that holds the id supplies the record.
  for (const auto& [name, configuration] : configs.configurations)
    for (const auto& gpu : configuration->gpus)
      if (gpu.device_id == id) return gpu.detached();
  GPUDevice unknown;
  unknown.device_id = id;
  return unknown;
}

std::string gpuTitle(const GPUDevice& device) {
  if (device.name.empty()) return l10n::L("GPU 未接続");
  return device.displayName();
}

std::string gpuCaption(const GPUDevice& device) {
  std::string caption;
  for (const std::string& part : {device.connection().value_or(""), device.device_id, device.backend}) {
    // Skipping empty parts avoids stray separators: no connection, id "pci:0" and backend "hip"
    // give "pci:0 · hip".
    if (part.empty()) continue;
    if (!caption.empty()) caption += " · ";
    caption += part;
  }
  return caption;
}

bool isNetworkGPU(const GPUDevice& device) {
  return device.backend.starts_with("rpc-") || device.device_id.starts_with("rpc:");
}

bool isStatusGPU(const std::optional<DailyStatus>& status, const std::string& deviceId) {
  if (!status || !status->egpuPCI) return false;
  // A prefix test, since the id may go on after the address; lowering both sides lets "2F" match
  // "2f".
  return lowered(deviceId).starts_with("pci:" + lowered(*status->egpuPCI));
}

}  // namespace pages
