/*
 * Lists the GPUs of a plan's placement in the request's order, naming each by a linear search
 * through the plan's device lists.
 */
#include "configs/plan_config_gpus.h"

#include <string>

namespace {

const std::string* nameIn(const std::vector<GPUDevice>& devices, const std::string& id) {
  for (const auto& device : devices)
    if (device.device_id == id) return &device.name;
  return nullptr;
}

}  // namespace

std::vector<ConfigGPU> configGPUs(const PlacementPlan& plan, const ModelSettings& settings) {
  const auto request = plan.request(settings);
  if (!request) return {};
  std::vector<ConfigGPU> gpus;
  for (const auto& assignment : request->devices) {
    const std::string* name =
        plan.gpuInventory ? nameIn(plan.gpuInventory->devices, assignment.device_id) : nullptr;
    // Also tried when an inventory exists but doesn't list this id, before the id itself serves as
    // the name.
    if (!name) name = nameIn(plan.known, assignment.device_id);
    gpus.push_back({assignment.device_id, assignment.backend, name ? *name : assignment.device_id});
  }
  return gpus;
}
