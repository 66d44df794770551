/*
 * Fills the one struct from which the GPU placement group of the load form is drawn.
 * placementGroup picks the case in a fixed order (no plan, Metal plan, two-way split, multi-GPU)
 * and returns once it is settled, with twoWay filling in the split controls, memory bars and
 * verdict. The choosing functions work in the other direction: they return a changed copy of the
 * settings and leave the input as it was.
 */
#include "pages/placement_group_model.h"

#include <algorithm>

#include "l10n/localized.h"
#include "placement/placement_plan.h"

namespace pages {
namespace {

std::int64_t largestFitting(const PlacementPlan& plan) {
  // An empty list has no maximum to dereference, so 1 stands in. The list is searched in full and
  // need not be sorted.
  if (plan.fitting.empty()) return 1;
  return *std::max_element(plan.fitting.begin(), plan.fitting.end());
}

// Any gap in the inventory selects the two-way case: none at all, an error, no layer total or no
// devices. The multi-GPU case is reached only when all of these are in order.
bool twoWaySplit(const PlacementPlan& plan) {
  const auto& inventory = plan.gpuInventory;
  return !inventory || inventory->error || !inventory->total_layers || inventory->devices.empty();
}

// Candidate generation is what refuses the settings.
bool speculationRefused(const PlacementPlan& plan, const ModelSettings& settings) {
  return settings.speculativeMode != SpeculativeMode::off && !plan.speculative.supports(settings);
}

void twoWay(const PlacementPlan& plan, const ModelSettings& settings, PlacementGroupModel& g) {
  g.placementLabel = l10n::L("配置");
  g.placementOptions = {l10n::L("eGPU に全体"), l10n::L("eGPU + Metal に分割")};
  g.placement = settings.amdLayers == 0 ? 0 : 1;
  g.placementEnabled = plan.fullFit && !plan.placements.empty();
  if (!plan.placements.empty()) {
    g.layerRowEnabled = settings.amdLayers != 0;
    // With the whole model on the eGPU the row is disabled but still shows the count a switch to
    // the split would write. If fitting holds 10 and 24, it shows 24, and placementLayers returns
    // 24 for the split option.
    g.layerRow = layerSplit(plan, g.layerRowEnabled ? settings.amdLayers : largestFitting(plan));
  } else {
    std::string caption = l10n::L("このモデルは Metal との分割ができません");
    // The cause is recognised by the wording of splitError, so a change to that message would lose
    // the added explanation.
    if (plan.splitError && plan.splitError->find("KV size unknown") != std::string::npos)
      caption += l10n::L("（KV容量を層ごとに計算できない構造です。例：MTP層を含むモデル）");
    g.placeholderCaption = std::move(caption);
    g.placeholderTooltip = plan.splitError.value_or("");
  }
  if (!plan.fullFit && settings.amdLayers == 0)
    g.noWholeFit = l10n::L("このモデルは eGPU に全体では載りません。");
  std::optional<PlacementPlan::Placement> selected;
  if (settings.amdLayers != 0) {
    // A layer count that matches no placement leaves selected empty, and the bars are then drawn
    // from a default placement.
    auto it = std::find_if(plan.placements.begin(), plan.placements.end(),
                           [&](const auto& p) { return p.amdLayers == settings.amdLayers; });
    if (it != plan.placements.end()) selected = *it;
  } else {
    selected = plan.fullFit;
  }
  // This has to be a named object, because bars is a reference to either it or the selected
  // placement and is read after this statement.
  const PlacementPlan::Placement none;
  const auto& bars = selected ? *selected : none;
  g.amdBar = memoryBar("eGPU VRAM", bars.amdBytes, bars.amdBudget);
  g.metalBar = memoryBar(l10n::L("Mac（Metal）"), bars.metalBytes, bars.metalBudget);
  if (plan.accepts(settings)) {
    const bool validated =
        std::find(plan.validated.begin(), plan.validated.end(), settings.amdLayers) != plan.validated.end();
    // Accepted settings normally leave the verdict empty. Only a split whose layer count is not in
    // validated gets a warning; placing the whole model never does.
    if (settings.amdLayers != 0 && !validated) {
      g.verdict = l10n::L("未検証の割当：load 時の容量・GET_ROWS 検査は有効です");
      g.verdictTint = ColourRole::warning;
      g.verdictIsCaption = true;
    }
    return;
  }
  g.verdict = speculationRefused(plan, settings) ? l10n::L("候補生成の実行条件を満たしません")
                                                 : l10n::L("この設定は収まりません");
}

}  // namespace

std::int64_t placementLayers(const PlacementPlan& plan, int option) {
  return option == 0 ? 0 : (plan.fitting.empty() ? 1 : largestFitting(plan));
}

ModelSettings choosingLayers(const ModelSettings& settings, std::int64_t layers) {
  ModelSettings out = settings;
  out.amdLayers = layers;
  return out;
}

ModelSettings choosingMetalLevel(const ModelSettings& settings, const std::string& level) {
  ModelSettings out = settings;
  out.metalLevel = level;
  return out;
}

PlacementGroupModel placementGroup(const LoadSettingsInput& input) {
  PlacementGroupModel g;
  const PlacementPlan* plan = input.plan;
  const ModelSettings& settings = input.settings;
  g.header = plan && plan->metal ? l10n::L("GPU 割当（Metal）") : l10n::L("GPU 割当");
  if (!plan) {
    g.kind = PlacementCase::noPlan;
    if (input.planError) {
      g.status = *input.planError;
      g.statusTint = ColourRole::error;
    } else {
      g.status = l10n::L("割当を計算中…");
    }
    g.amdBar = memoryBar("eGPU VRAM", 0, 0);
    g.metalBar = memoryBar(l10n::L("Mac（Metal）"), 0, 0);
    return g;
  }
  if (plan->metal) {
    g.kind = PlacementCase::metal;
    g.metalLabel = l10n::L("Metal・テキストと画像入力");
    g.mmproj = plan->mmproj.value_or("mmproj —");
    g.metalCaption = l10n::L("eGPUとは独立したllama-server。画像のトークンもContextを使います。");
    return g;
  }
  if (settings.metalLevels.size() >= 2) {
    g.metalLevelShown = true;
    g.metalLevelLabel = l10n::L("Metal 負荷");
    g.metalLevelOptions.push_back(l10n::L("高（既定）"));
    // Options and values are parallel lists, so each label is pushed together with its value; the
    // index found below serves both.
    g.metalLevelValues.push_back("high");
    if (std::find(settings.metalLevels.begin(), settings.metalLevels.end(), "low") !=
        settings.metalLevels.end()) {
      g.metalLevelOptions.push_back(l10n::L("低（ネットワークの GPU ノードを使う）"));
      g.metalLevelValues.push_back("low");
    }
    auto at = std::find(g.metalLevelValues.begin(), g.metalLevelValues.end(), settings.metalLevel);
    // With both levels offered, "low" gives 1. A saved level that has no option gives -1, so
    // nothing is checked, though the caption below still appears for it.
    g.metalLevel = at == g.metalLevelValues.end() ? -1 : int(at - g.metalLevelValues.begin());
    if (settings.metalLevel != "high")
      g.metalLevelCaption = l10n::L(
          "記録済みの割当で Load します（下の層の割当は使いません）。Load "
          "中はノードの他のサービスが止まります。");
  }
  if (twoWaySplit(*plan)) {
    g.kind = PlacementCase::twoWay;
    twoWay(*plan, settings, g);
    return g;
  }
  g.kind = PlacementCase::multiGPU;
  // Here a verdict is given only when there is no gpuPlacement and speculation is what the plan
  // refuses; settings rejected for another reason leave it empty.
  if (!settings.gpuPlacement && !plan->accepts(settings) && speculationRefused(*plan, settings))
    g.verdict = l10n::L("候補生成の実行条件を満たしません");
  return g;
}

}  // namespace pages
