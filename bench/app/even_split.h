#pragma once
// The placement the split benches measure: GPUs alike (32 GiB, 1 GiB kept back) sharing a model's
// layers evenly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "placement/gpu_inventory.h"
#include "placement/gpu_placement_request.h"
#include "placement/model_settings.h"
#include "placement/placement_plan.h"

namespace bench {

constexpr double GiB = 1073741824.0;

// A plan of `layers` layers, each `layerGiB` large, over `gpus` GPUs alike.
inline PlacementPlan planOver(int gpus, std::int64_t layers, double layerGiB) {
  PlacementPlan plan;
  plan.model = "bench";
  plan.layers = layers;
  GPUInventory inventory;
  GPUCosts costs;
  costs.head_bytes = 1 * GiB;
  costs.block_bytes.assign(static_cast<std::size_t>(layers), layerGiB * GiB);
  for (int i = 0; i < gpus; ++i) {
    GPUDevice d;
    d.device_id = "pci:1002:7551:" + std::to_string(10 + i);
    d.backend = "hip";
    d.connection_epoch = "1";
    d.name = "GPU " + std::to_string(i);
    d.memory_kind = "VRAM";
    d.memory_bytes = 32 * GiB;
    costs.reserve_bytes[d.device_id] = 1 * GiB;
    inventory.devices.push_back(d);
  }
  inventory.total_layers = layers;
  inventory.context_tokens = 32768;
  inventory.costs = costs;
  plan.gpuInventory = inventory;
  return plan;
}

// The plan's layers shared evenly, the last GPU taking what does not divide.
inline ModelSettings evenSplit(const PlacementPlan& plan) {
  ModelSettings s(0, std::nullopt, std::nullopt, 4096, 0);
  const auto& devices = plan.gpuInventory->devices;
  const std::int64_t total = *plan.gpuInventory->total_layers;
  std::vector<GPUPlacementRequest::Assignment> list;
  std::int64_t given = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::int64_t share =
        i + 1 == devices.size() ? total - given : total / static_cast<std::int64_t>(devices.size());
    list.push_back(GPUPlacementRequest::Assignment::of(devices[i], share));
    given += share;
  }
  s.gpuPlacement = GPUPlacementRequest(total, std::move(list));
  return s;
}

}  // namespace bench
