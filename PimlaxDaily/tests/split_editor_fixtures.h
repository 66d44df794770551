#pragma once

// Small plans for the split editor's tests: an R9700 (R), an RX580 (X), the
// Mac GPU (M) and a network GPU (N), with per-layer costs.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "placement/placement_plan.h"

namespace split_fixtures {

inline constexpr double GiB = 1073741824.0;
inline const std::string R = "pci:1002:7551:03";
inline const std::string X = "pci:1002:67df:05";
inline const std::string M = "metal:";
inline const std::string N = "rpc:node-a/0";

using Shares = std::vector<std::pair<std::string, std::int64_t>>;

inline GPUDevice gpu(const std::string& id, const std::string& backend, const std::string& name,
                     std::optional<double> memory) {
  GPUDevice d;
  d.device_id = id;
  d.backend = backend;
  d.connection_epoch = "e-" + name;
  d.name = name;
  d.memory_kind = backend == "metal" ? "unified" : "VRAM";
  d.memory_bytes = memory;
  return d;
}

inline GPUCosts costs(std::int64_t layers) {
  GPUCosts c;
  c.head_bytes = 1 * GiB;
  c.block_bytes.assign(static_cast<std::size_t>(layers), 0.5 * GiB);
  c.reserve_bytes = {{R, 1 * GiB}, {X, 1 * GiB}, {M, 2 * GiB}};
  return c;
}

// 48 layers over R (32 GiB), X (16 GiB), M (64 GiB) and N (8 GiB).
inline std::shared_ptr<PlacementPlan> twoGPUPlan() {
  auto plan = std::make_shared<PlacementPlan>();
  plan->model = "m";
  plan->layers = 48;
  GPUInventory inventory;
  inventory.devices = {gpu(R, "hip", "R9700", 32 * GiB), gpu(X, "hip", "RX580", 16 * GiB),
                       gpu(M, "metal", "Apple M3", 64 * GiB), gpu(N, "rpc-hip", "W7900", 8 * GiB)};
  inventory.total_layers = 48;
  inventory.context_tokens = 32768;
  inventory.costs = costs(48);
  plan->gpuInventory = inventory;
  plan->settings.contextTokens = 32768;
  return plan;
}

// A split plan of 48 layers (49 with the head) whose legacy form puts n
// layers on the R9700 and the rest on the Mac GPU; 30 was measured to fit.
inline std::shared_ptr<PlacementPlan> legacyPlan() {
  auto plan = twoGPUPlan();
  plan->split = true;
  plan->gpuInventory->total_layers = 49;
  plan->gpuInventory->costs = costs(49);
  plan->placements = {{30, true}};
  plan->fullFit = PlacementPlan::Placement{0, true};
  return plan;
}

inline GPUPlacementRequest split(const Shares& shares, std::int64_t total = 48) {
  const auto plan = twoGPUPlan();
  std::vector<GPUPlacementRequest::Assignment> list;
  for (const auto& [id, layers] : shares) {
    GPUPlacementRequest::Assignment a{id, "hip", "e-gone", layers};
    for (const auto& d : plan->gpuInventory->devices)
      if (d.device_id == id) a = GPUPlacementRequest::Assignment::of(d, layers);
    list.push_back(a);
  }
  return GPUPlacementRequest(total, std::move(list));
}

inline Shares sharesOf(const GPUPlacementRequest& r) {
  Shares out;
  for (const auto& a : r.devices) out.emplace_back(a.device_id, a.layers);
  return out;
}

inline ModelSettings settingsWith(std::optional<GPUPlacementRequest> placement) {
  ModelSettings s(0, std::nullopt, std::nullopt, 4096, 0);
  s.gpuPlacement = std::move(placement);
  return s;
}

inline ModelSettings legacySettings(std::int64_t amdLayers) {
  return ModelSettings(amdLayers, std::nullopt, std::nullopt, 4096, 0);
}

inline NativeRuntimeTarget target(const GPUPlacementRequest& placement) {
  NativeRuntimeTarget t;
  t.placement = placement;
  t.context_tokens = 32768;
  t.bundle = "/bundle";
  t.controller_home = "/home";
  t.controller_socket = "/home/control.sock";
  return t;
}

}  // namespace split_fixtures
