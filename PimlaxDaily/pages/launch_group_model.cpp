/*
 * Builds the launch group of the load-settings form from the plan and the settings under edit, and
 * turns slider moves back into settings. launchGroup fills the model, with contextRows adding the
 * notes around the Context slider and outputList the steps of the output slider. Slider positions
 * are indexes into those lists, so choosingContextPosition asks the plan for the same list again,
 * while choosingOutputPosition reads the one kept in the group. Without a plan the section is
 * disabled but its texts are still filled. The settings given are not changed; the choosing
 * functions return a new value.
 */
#include "pages/launch_group_model.h"

#include <algorithm>

#include "l10n/localized.h"
#include "pages/max_token_steps.h"
#include "placement/placement_plan.h"
#include "records/texts.h"

namespace pages {
namespace {

std::vector<std::int64_t> outputList(const PlacementPlan* plan) {
  if (!plan) return maxTokenStepsCapped(std::nullopt);
  if (plan->metal) {
    std::vector<std::int64_t> out;
    // A metal plan keeps only positive steps below 8 × 1024 = 8192, so -1, the value for "up to
    // the remaining Context", is not offered there.
    for (std::int64_t step : maxTokenSteps)
      if (step >= 1 && step <= 8191) out.push_back(step);
    return out;
  }
  return maxTokenStepsCapped(plan->limits ? std::optional(plan->limits->maxTokens) : std::nullopt);
}

// A value missing from the list gives 0, the same as the first entry: 6000 in {4096, 8192} puts
// the slider at 0. The value text beside it still shows the real number.
int positionOf(const std::vector<std::int64_t>& list, std::int64_t value) {
  auto at = std::find(list.begin(), list.end(), value);
  return at == list.end() ? 0 : int(at - list.begin());
}

void contextRows(const PlacementPlan* plan, const ModelSettings& settings, LaunchGroupModel& g,
                 const std::vector<PlacementPlan::ContextOption>& list) {
  const bool explicitPlacement = settings.gpuPlacement.has_value();
  if (!explicitPlacement && settings.amdLayers >= 1 && plan) {
    // The full list of the plan is searched here, for an entry of the chosen Context that does not
    // fit. The note appears only if that entry can be made to fit with at least the chosen number
    // of eGPU layers.
    auto it = std::find_if(plan->contexts.begin(), plan->contexts.end(),
                           [&](const auto& c) { return c.tokens == settings.contextTokens && !c.fits; });
    if (it != plan->contexts.end() && it->metalFitAMDLayers && *it->metalFitAMDLayers >= settings.amdLayers)
      g.metalLayersNote = l10n::L("この Context は eGPU に収まらないため、%@ 層を Metal に置きます。",
                                  records::decimal(plan->layers + 1 - settings.amdLayers));
  }
  if (!explicitPlacement) {
    // Unlike above, this looks in the selectable list. The largest candidate is worked out only
    // once a memory summary exists, and is left out when it is the chosen Context itself.
    auto entry = std::find_if(list.begin(), list.end(),
                              [&](const auto& c) { return c.tokens == settings.contextTokens; });
    if (entry != list.end()) {
      g.memorySummary = PlacementPlan::memorySummary(*entry);
      if (g.memorySummary && plan) {
        if (auto largest = plan->largestWholeContext(); largest && largest->tokens != settings.contextTokens)
          g.largestCandidate = l10n::L("容量計算上の最大候補（Radeon 単独）：%@K（作業予約 %@）",
                                       records::decimal(largest->tokens / 1024),
                                       largest->reserveMeasured ? l10n::L("実測") : l10n::L("保守値"));
      }
    }
  }
  if (plan) {
    g.smaller = plan->smallerFittingContext(settings);
    if (g.smaller) g.smallerText = smallerContextText(*g.smaller);
  }
  // The order of the cases matters: a metal plan gets its own help even with an explicit
  // placement, and that placement comes before the plan's length limit.
  if (plan && plan->metal) {
    g.contextHelp = l10n::L("実機確認した8Kを使用。画像・履歴・出力がこの容量を共有します。");
  } else if (explicitPlacement) {
    g.contextHelp = l10n::L(
        "小さいContextほどKVが減ります。必要なContextが収まらない場合はMetal・他GPUへの分割を選べます。未対応"
        "の組み合わせは保存のみです。");
  } else if (plan && plan->contextLimit >= 1024) {
    g.contextHelp =
        l10n::L("最大 %@K（モデルの学習長）。長いほどKVが増えます。容量の見積りと実機検証は別です。",
                records::decimal(plan->contextLimit / 1024));
  } else {
    // No plan yet (or one without the model's length): no made-up "0K" limit.
    g.contextHelp = l10n::L("長いほどKVが増えます。容量の見積りと実機検証は別です。");
  }
}

}  // namespace

std::string contextValueText(std::int64_t tokens) {
  // The division drops the remainder: 32768 reads "32K token" and 1536 reads "1K token", while
  // 1023 is written in full.
  if (tokens > 1023) return records::decimal(tokens / 1024) + "K token";
  return records::decimal(tokens) + " token";
}

std::optional<std::string> contextOfferRefusal(const PlacementPlan& plan, const ModelSettings& settings) {
  // A plan that only saves takes its one Context whatever it lists; its refusal says so.
  if (plan.configurationOnly) return std::nullopt;
  const auto offered = plan.offeredContexts(settings);
  // An empty offer means the plan names no values, which is no ground for a refusal.
  if (offered.empty() || std::find(offered.begin(), offered.end(), settings.contextTokens) != offered.end())
    return std::nullopt;
  std::vector<std::string> values;
  for (const std::int64_t tokens : offered) values.push_back(records::decimal(tokens));
  return l10n::L("Context %@ は配置プランの候補にないため Load できません（候補：%@）",
                 records::decimal(settings.contextTokens), records::joined(values, l10n::L("、")));
}

std::string smallerContextText(std::int64_t tokens) {
  return tokens > 1023 ? l10n::L("%@Kに小さくする", records::decimal(tokens / 1024))
                       : l10n::L("%@ tokenに小さくする", records::decimal(tokens));
}

LaunchGroupModel launchGroup(const LoadSettingsInput& input) {
  LaunchGroupModel g;
  const PlacementPlan* plan = input.plan;
  const ModelSettings& settings = input.settings;
  const bool explicitPlacement = settings.gpuPlacement.has_value();
  g.speculative = speculativeSection(plan ? &plan->speculative : nullptr, settings);
  g.speculativeEnabled = !explicitPlacement;
  g.header = l10n::L("ロード設定：コンテキストと生成");
  g.sectionEnabled = plan != nullptr;

  const auto list = plan ? plan->selectableContexts(settings) : std::vector<PlacementPlan::ContextOption>{};
  for (const auto& c : list) g.contexts.push_back(c.tokens);
  g.contextPosition = positionOf(g.contexts, settings.contextTokens);
  // The top is at least 1, so the slider's range is never empty. Five entries give 4; one entry or
  // none gives 1, and contextEnabled then keeps the slider from moving.
  g.contextTop = std::max(int(list.size()) - 1, 1);
  g.contextEnabled = list.size() >= 2;
  g.contextTitle = "Context window";
  g.contextValue = contextValueText(settings.contextTokens);
  const bool listedFit = std::any_of(
      list.begin(), list.end(), [&](const auto& c) { return c.tokens == settings.contextTokens && c.fits; });
  if (plan) g.contextRefusal = contextOfferRefusal(*plan, settings);
  // A Context that is not listed as fitting still keeps its normal colour if the plan accepts the
  // settings as a whole. A refusal turns it to the error colour regardless.
  if ((!listedFit && (!plan || !plan->accepts(settings))) || g.contextRefusal)
    g.contextTint = ColourRole::error;
  contextRows(plan, settings, g, list);

  g.outputTitle = l10n::L("既定の生成上限");
  g.outputValue = settings.defaultMaxTokens == -1 ? l10n::L("残りコンテキストまで")
                                                  : records::decimal(settings.defaultMaxTokens) + " token";
  g.outputEnabled = !explicitPlacement;
  g.outputs = outputList(plan);
  g.outputPosition = positionOf(g.outputs, settings.defaultMaxTokens);
  g.applyNote = l10n::L(
      "保存して再読み込みすると反映されます。既定の生成上限は、クライアントが生成上限を指定しない場合に使われ"
      "ます。");
  return g;
}

// Goes through the plan's choosingContext instead of writing the tokens itself, so the plan
// decides what the resulting settings are. The plan and settings must be those the slider was
// built from, or `k` may name another Context.
ModelSettings choosingContextPosition(const PlacementPlan& plan, const ModelSettings& settings, int k) {
  const auto list = plan.selectableContexts(settings);
  if (k < 0 || k >= int(list.size())) return settings;
  return plan.choosingContext(list[std::size_t(k)].tokens, settings);
}

ModelSettings choosingOutputPosition(const LaunchGroupModel& group, const ModelSettings& settings, int k) {
  if (k < 0 || k >= int(group.outputs.size())) return settings;
  ModelSettings out = settings;
  out.defaultMaxTokens = group.outputs[std::size_t(k)];
  return out;
}

// Writes the Context alone, with no look at a plan or a list; the other settings stay as they
// were.
ModelSettings choosingContextTokens(const ModelSettings& settings, std::int64_t tokens) {
  ModelSettings out = settings;
  out.contextTokens = tokens;
  return out;
}

}  // namespace pages
