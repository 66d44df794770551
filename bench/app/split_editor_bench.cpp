// How long the split editor takes to derive everything it shows after one
// change (the rows' gauge figures and reachable counts included), for the
// largest split validation accepts: 16 GPUs and 4096 layers.
//
//   split_editor_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "placement/split_editor_model.h"

namespace {

constexpr double GiB = 1073741824.0;

std::shared_ptr<PlacementPlan> planOf(int gpus, std::int64_t layers) {
  auto plan = std::make_shared<PlacementPlan>();
  plan->model = "bench";
  plan->layers = layers;
  GPUInventory inventory;
  GPUCosts costs;
  costs.head_bytes = 1 * GiB;
  costs.block_bytes.assign(static_cast<std::size_t>(layers), 0.01 * GiB);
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
  plan->gpuInventory = inventory;
  return plan;
}

ModelSettings settingsOf(const PlacementPlan& plan) {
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

void measure(const char* what, int gpus, std::int64_t layers, int runs) {
  const auto plan = planOf(gpus, layers);
  const ModelSettings settings = settingsOf(*plan);
  std::vector<double> ms;
  std::size_t figures = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const SplitEditorModel model(plan, settings, {});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    figures = 0;
    for (const auto& row : model.rowModels())
      if (row.gauge) figures += row.gauge->reachable.size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s %2d GPUs %5lld layers  reachable counts %6zu  rebuild median %8.1f ms  max %8.1f ms\n",
              what, gpus, static_cast<long long>(layers), figures, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  measure("largest split (even shares)", 16, 4096, runs);
  measure("two GPUs, every count reachable", 2, 4096, runs);
  measure("a typical split", 2, 49, runs);
  return 0;
}
