#include "pages/config_panel.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "configs/config_store.h"
#include "l10n/localized.h"
#include "pages/launch_group_model.h"
#include "records/texts.h"
#include "unicode/shown_names.h"

namespace pages {

std::vector<ConfigPanelEntry> configPanelEntries(
    const std::vector<std::string>& order, const ConfigStore& store,
    const std::function<std::optional<std::string>(const std::string&)>& configModel,
    const std::vector<ModelRow>& rows, const std::vector<std::string>& recentOrDefault) {
  // Rows by id, the first of equal ids: a search per entry would go through a thousand rows each.
  std::unordered_map<std::string_view, const ModelRow*> byId;
  byId.reserve(rows.size());
  for (const auto& row : rows) byId.emplace(row.id, &row);
  const auto findRow = [&byId](const std::string& id) -> const ModelRow* {
    const auto row = byId.find(id);
    return row == byId.end() ? nullptr : row->second;
  };
  return configPanelEntries(order, store, configModel, findRow, recentOrDefault);
}

namespace {

// A name as shown, kept from the last reads: the panel reads every entry again when one moves, and
// checking each name's characters was most of what that cost.
const std::string& keptShownName(const std::string& name) {
  thread_local std::unordered_map<std::string, std::string> kept;
  if (const auto found = kept.find(name); found != kept.end()) return found->second;
  // Names come and go: a bound keeps the memo from holding every name ever read.
  if (kept.size() >= 65536) kept.clear();
  return kept.emplace(name, unicode::shownAsHeld(name)).first->second;
}

}  // namespace

std::vector<ConfigPanelEntry> configPanelEntries(
    const std::vector<std::string>& order, const ConfigStore& store,
    const std::function<std::optional<std::string>(const std::string&)>& configModel,
    const std::function<const ModelRow*(const std::string&)>& findRow,
    const std::vector<std::string>& recentOrDefault) {
  std::vector<ConfigPanelEntry> entries;
  entries.reserve(order.size());
  for (const auto& name : order) {
    ConfigPanelEntry entry;
    entry.name = name;
    entry.title = keptShownName(name);
    const auto saved = store.configurations.find(name);
    entry.saved = saved != store.configurations.end();
    entry.modelId = entry.saved ? saved->second->model : configModel(name).value_or("");
    refreshConfigPanelEntry(entry, store, findRow, recentOrDefault);
    if (!entry.saved) {
      entry.gpuText = l10n::L("未保存");
    } else {
      std::vector<std::string> names;
      for (const auto& gpu : saved->second->gpus) names.push_back(keptShownName(gpu.name));
      entry.gpuText = records::joined(names, " + ");
      // Its reason in place of its GPUs, the point first: a card has one short line for it.
      if (saved->second->fault)
        entry.gpuText = l10n::L("使えません：%@", configFaultText(*saved->second->fault));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool refreshConfigPanelEntry(ConfigPanelEntry& entry, const ConfigStore& store,
                             const std::function<const ModelRow*(const std::string&)>& findRow,
                             const std::vector<std::string>& recentOrDefault) {
  // Written only where it differs: a kept entry that reads as before is told so without a copy.
  bool changed = false;
  const auto set = [&changed](auto& field, const auto& value) {
    if (field == value) return;
    field = value;
    changed = true;
  };
  if (const ModelRow* row = findRow(entry.modelId)) {
    set(entry.modelTitle, row->title);
    set(entry.planTask, row->id);
  } else {
    set(entry.modelTitle, keptShownName(entry.modelId));
    set(entry.planTask, std::nullopt);
  }
  set(entry.last, !recentOrDefault.empty() && recentOrDefault.front() == entry.name);
  const auto byDefault = store.defaults.find(entry.modelId);
  set(entry.isDefault, byDefault != store.defaults.end() && byDefault->second == entry.name);
  return changed;
}

int configGridColumns(int width) { return std::max(1, (width + 12) / 180); }

ConfigLoadConditions configLoadConditions(const ConfigLoadFacts& facts) {
  ConfigLoadConditions c;
  c.saved = facts.saved;
  c.running = facts.running;
  c.loading = facts.loading;
  c.refusal = facts.refusal;
  c.noPlan = !facts.plan.has_value();
  if (facts.plan && facts.settings) {
    c.planRefusal = planLoadRefusal(*facts.plan, *facts.settings);
    c.overBudget = c.planRefusal.has_value();
    c.ownerRefuses = facts.canLoadOwner &&
                     !facts.canLoadOwner(facts.plan->metal, facts.plan->nativeRuntime(*facts.settings));
    c.reviewNeeded = facts.plan->profileReviewNeeded(*facts.settings);
  }
  c.wrongRuntime = facts.metalOnly && !facts.rowMetal.value_or(false);
  c.busy = facts.busy;
  c.planError = facts.planError;
  if (facts.plan) c.loadBlocker = facts.plan->loadBlocker;
  return c;
}

std::optional<std::string> planLoadRefusal(const PlacementPlan& plan, const ModelSettings& settings) {
  if (plan.canLoad(settings)) return std::nullopt;
  if (plan.loadBlocker) return *plan.loadBlocker;
  // The saved placement's GPU is gone, or no runtime serves the placement as saved.
  if (!plan.attached(settings))
    return l10n::L("保存済みの構成の GPU が接続されていないため Load できません。");
  const auto savedOnly = [] {
    return l10n::L("保存済みのGPU配置は未接続または実行側の対応待ちです。停止・Loadは送信していません。");
  };
  if (plan.configurationOnly) return savedOnly();
  // A Context the plan does not offer is refused as such, never as over budget: a smaller one is not.
  if (auto refused = contextOfferRefusal(plan, settings)) return refused;
  if (settings.gpuPlacement && !plan.nativeRuntime(settings)) return savedOnly();
  return l10n::L("GPU の予算に収まらないため Load できません");
}

std::optional<std::string> configLoadBlock(const ConfigLoadConditions& c) {
  if (c.refusal) return c.refusal;
  if (c.ownerRefuses)
    return l10n::L("現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。");
  if (c.overBudget) {
    if (c.planRefusal) return c.planRefusal;
    return c.loadBlocker ? *c.loadBlocker : l10n::L("GPU の予算に収まらないため Load できません");
  }
  if (c.wrongRuntime) return std::string();
  return std::nullopt;
}

ConfigLoadButton configLoadButton(const ConfigLoadConditions& c) {
  ConfigLoadButton button;
  if (c.running)
    button.label = l10n::L("稼働中");
  else if (c.loading)
    button.label = l10n::L("読み込み中");
  else if (c.reviewNeeded)
    button.label = l10n::L("確認して Load");
  else
    button.label = "Load";

  if (!c.saved)
    button.enabled = false;
  else if (c.running || c.loading || c.refusal || c.overBudget || c.noPlan || c.ownerRefuses ||
           c.wrongRuntime)
    button.enabled = false;
  else
    button.enabled = !c.busy;

  if (c.refusal && !c.running && !c.loading)
    button.tooltip = *c.refusal;
  else if (c.noPlan)
    button.tooltip = c.planError ? *c.planError : l10n::L("状態を確認中…");
  else if (c.ownerRefuses)
    button.tooltip =
        l10n::L("現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。");
  else if (c.overBudget)
    button.tooltip = *configLoadBlock(c);
  else if (c.reviewNeeded)
    button.tooltip = l10n::L("前回保存した会話・API設定から版が変わっています。構成を開いて確認します");
  return button;
}

}  // namespace pages
