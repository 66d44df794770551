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

#include "even_split.h"
#include "placement/split_editor_model.h"

namespace {

void measure(const char* what, int gpus, std::int64_t layers, int runs) {
  const auto plan = std::make_shared<PlacementPlan>(bench::planOver(gpus, layers, 0.01));
  const ModelSettings settings = bench::evenSplit(*plan);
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
