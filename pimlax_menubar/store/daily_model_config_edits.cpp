// Changes to named configurations: new, duplicate and renamed unsaved ones in
// memory; saves, defaults, renames and deletes of saved ones through the
// service, each followed by a read of the configuration store.
#include <algorithm>
#include <set>
#include <vector>

#include "client/daemon_client.h"
#include "configs/plan_config_gpus.h"
#include "image/image_runs.h"
#include "l10n/localized.h"
#include "store/daily_model.h"
#include "store/store_state.h"
#include "unicode/shown_names.h"

namespace store {

namespace {

constexpr double configReadTimeout = 30;

// Saved names are known to the configuration store itself; these are added so that a free name
// avoids unsaved ones too.
std::set<std::string> unsavedNames(const DailyModel::TextMap& unsaved) {
  std::set<std::string> names;
  for (const auto& [name, model] : unsaved) names.insert(name);
  return names;
}

}  // namespace

// A refused change is told on the configuration's page, in the service's last words, until the
// next change of it passes.
void DailyModel::noteConfigOutcome(const std::string& name, bool passed) {
  // A later change's own outcome replaces what was said of an unconfirmed save.
  configsState_->unknownSaves_.erase(name);
  // The setter is called only when there is something to remove.
  if (configsState_->configOutcomes_.contains(name)) {
    auto outcomes = configsState_->configOutcomes_;
    outcomes.erase(name);
    setConfigOutcomes(std::move(outcomes));
  }
  auto refusals = configsState_->configRefusals_;
  if (passed) {
    // A pass with no earlier refusal has nothing to clear, so the setter is skipped.
    if (refusals.erase(name) == 0) return;
  } else {
    // The text is taken from the current output, so this must run after the daemon run has written
    // it and before anything else replaces it. If no line has text, the output is kept whole.
    const std::string line = lastNonEmptyLine(statusState_->output_);
    refusals.insert_or_assign(name, line.empty() ? statusState_->output_ : line);
  }
  setConfigRefusals(std::move(refusals));
}

// Builds the parameters shared by all configuration changes and adds the extra ones, which win
// over a base key of the same name. Renaming "a" to "b" gives action "rename", name "a" and
// new_name "b". An extra that is not an object is ignored.
std::pair<std::string, nlohmann::json> DailyModel::configOp(const std::string& action,
                                                            const std::string& name,
                                                            const nlohmann::json& extra) {
  nlohmann::json params = {{"target", "configurations"}, {"action", action}, {"name", name}};
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) params[key] = value;
  return {"settings.set", std::move(params)};
}

// Adds an unsaved configuration and selects it at once; nothing is sent to the service. Its draft
// needs the model's plan, so it may follow later.
void DailyModel::newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) {
  if (recorded("newConfig", nlohmann::json::array({model, gpu ? gpu->encoded() : nlohmann::json()}))) return;
  assertMainThread();
  const std::string name = configsState_->configs_.freeName(model, unsavedNames(configsState_->newConfigs_));
  auto unsaved = configsState_->newConfigs_;
  unsaved.insert_or_assign(name, model);
  setNewConfigs(std::move(unsaved));
  setSelection(pages::Selection::config(name));
  // Runs either at once or after the plan has loaded, so it looks the plan up itself. Without a
  // plan the new configuration simply has no draft yet.
  auto draft = [this, model, gpu, name] {
    auto held = plans().find(model);
    if (held == plans().end()) return;
    const PlacementPlan& plan = held->second;
    ModelSettings settings = ModelSettings::initial(plan);
    // A placement request needs the total layer count. If the plan lacks it, the initial settings
    // are kept and the chosen GPU is not applied.
    if (gpu && plan.gpuInventory && plan.gpuInventory->total_layers) {
      GPUPlacementRequest request(*plan.gpuInventory->total_layers, {});
      request.toggle(*gpu, true);
      settings = plan.applying(request, settings);
    }
    auto drafts = configsState_->drafts_;
    drafts.insert_or_assign(configKey(name), settings);
    setDrafts(std::move(drafts));
  };
  if (!plans().contains(model)) {
    loadPlan(model, false, false, env_.now() + 60, draft);
  } else {
    draft();
  }
}

// Makes an unsaved copy under a free name, for a saved or an unsaved original. The original is not
// changed.
void DailyModel::duplicateConfig(const std::string& name) {
  if (recorded("duplicateConfig", nlohmann::json::array({name}))) return;
  assertMainThread();
  auto model = configModel(name);
  if (!model) return;
  const std::string newName =
      configsState_->configs_.freeName(name + l10n::L(" のコピー"), unsavedNames(configsState_->newConfigs_));
  const std::optional<ModelSettings> source = configDraft(name);
  auto unsaved = configsState_->newConfigs_;
  unsaved.insert_or_assign(newName, *model);
  setNewConfigs(std::move(unsaved));
  auto drafts = configsState_->drafts_;
  if (source) {
    drafts.insert_or_assign(configKey(newName), *source);
  } else {
    // With no draft to copy, one left under the new name's key would otherwise be taken for the
    // copy's.
    drafts.erase(configKey(newName));
  }
  setDrafts(std::move(drafts));
  setSelection(pages::Selection::config(newName));
}

// Renames in memory only and does nothing for a saved configuration, which goes through
// renameConfig. Giving the old name again is refused as taken, because it is still among the
// unsaved names.
void DailyModel::renameNew(const std::string& oldName, const std::string& newName,
                           std::function<void()> then) {
  if (recorded("renameNew", nlohmann::json::array({oldName, newName}), then)) return;
  assertMainThread();
  auto found = configsState_->newConfigs_.find(oldName);
  if (found == configsState_->newConfigs_.end() || newName.empty()) return;
  if (configsState_->configs_.configurations.contains(newName) ||
      configsState_->newConfigs_.contains(newName)) {
    setOutput(l10n::L("構成「%@」はすでにあります。別の名前を選んでください。", newName));
    return;
  }
  const std::string model = found->second;
  auto unsaved = configsState_->newConfigs_;
  unsaved.erase(oldName);
  unsaved.insert_or_assign(newName, model);
  setNewConfigs(std::move(unsaved));
  // Drafts are keyed by name, so without this the renamed configuration would lose its edits.
  moveDraft(oldName, newName);
  setSelection(pages::Selection::config(newName));
  if (then) then();
}

// Builds the save from the current plan and draft without sending it or changing state. It returns
// nothing while the model, plan or draft is missing.
std::optional<std::pair<std::string, nlohmann::json>> DailyModel::saveOp(const std::string& name) const {
  auto model = configModel(name);
  auto adapted = plan(name);
  auto draft = configDraft(name);
  if (!model || !adapted || !draft) return std::nullopt;
  // The context selection is applied first, because the fixed power is worked out from the
  // settings that result and then overrides the draft's value.
  ModelSettings settings = adapted->withContextSelection(*draft);
  if (auto watts = adapted->fixedPowerWatts(settings)) settings.setPowerW(*watts);
  // The GPUs follow the draft as edited, before a Context choice narrows it.
  std::vector<ConfigGPU> gpus = configGPUs(*adapted, *draft);
  const Configuration configuration(name, *model, Configuration::Kind::llm, std::move(settings),
                                    std::move(gpus));
  return configOp("save", name, {{"model", *model}, {"config", configuration.object()}});
}

// Saves in a fixed order: read the store if needed, check for a conflict, build the operation,
// send it. The caller's then runs only on a confirmed pass.
void DailyModel::saveConfig(const std::string& name, std::function<void()> then) {
  if (recorded("saveConfig", nlohmann::json::array({name}), then)) return;
  assertMainThread();
  // An early test, so that no read is started for a configuration that cannot be sent.
  if (!saveOp(name)) return;
  auto save = [this, name, then = std::move(then)]() mutable {
    // A draft started from an older state than the file's would overwrite what another writer
    // saved since, unseen. One deleted since overwrites nothing: it is saved anew.
    if (auto conflict = configConflict(name); conflict && !conflict->deleted) {
      setOutput(conflict->message());
      return;
    }
    // Built again here, because the read in between may have changed the plan, the draft or the
    // configuration.
    auto op = saveOp(name);
    if (!op) return;
    // Keeps exactly what was sent, as the draft may be edited before an unconfirmed outcome is
    // noted.
    const nlohmann::json sent = op->second["config"];
    runDaemonSteps(l10n::L("構成「%@」を保存", unicode::shownAsHeld(name)), {*op},
                   [this, name, sent, then = std::move(then)](DaemonOutcome outcome) {
                     const bool passed = outcome == DaemonOutcome::passed;
                     if (outcome == DaemonOutcome::unconfirmed)
                       noteUnknownSave(name, sent);
                     else
                       noteConfigOutcome(name, passed);
                     // The draft is dropped only on a pass; a failed or unconfirmed save leaves
                     // the edits in place. The store is read in all three cases.
                     if (passed) dropUnsaved(name);
                     loadConfigs(configReadTimeout);
                     if (passed && then) then();
                   });
  };
  // The file changed since it was last read: it is read first, so that the check sees it.
  if (configsAsRead()) {
    // When the store is current the check can run straight away; otherwise it waits as the
    // continuation of the read.
    save();
  } else {
    loadConfigs(configReadTimeout, std::move(save));
  }
}

// Changes nothing in memory itself: the new default shows once the read that follows has finished.
void DailyModel::setDefaultConfig(const std::string& name) {
  if (recorded("setDefaultConfig", nlohmann::json::array({name}))) return;
  assertMainThread();
  runDaemon(l10n::L("既定の構成を変更"), {configOp("default", name)}, [this, name](bool passed) {
    noteConfigOutcome(name, passed);
    loadConfigs(configReadTimeout);
  });
}

// Renames through the service, then makes the same change in memory so that the page can move to
// the new name before the store is read again. On failure nothing in memory is renamed.
void DailyModel::renameConfig(const std::string& oldName, const std::string& newName,
                              std::function<void()> then) {
  if (recorded("renameConfig", nlohmann::json::array({oldName, newName}), then)) return;
  assertMainThread();
  // Onto another configuration the tool would replace that one's settings: refused as for new ones.
  if (newName != oldName && (configsState_->configs_.configurations.contains(newName) ||
                             configsState_->newConfigs_.contains(newName))) {
    setOutput(l10n::L("構成「%@」はすでにあります。別の名前を選んでください。", newName));
    return;
  }
  runDaemon(l10n::L("構成の名前を変更"), {configOp("rename", oldName, {{"new_name", newName}})},
            [this, oldName, newName, then = std::move(then)](bool passed) {
              // The outcome is noted under the old name while that is still the current one, which
              // also clears an earlier refusal there.
              noteConfigOutcome(oldName, passed);
              if (!passed) {
                loadConfigs(configReadTimeout);
                return;
              }
              ConfigStore store = configsState_->configs_;
              // The name is both the map's key and a field of the configuration, so both are
              // changed. If the old name is no longer held, the extracted node is empty and this
              // is skipped.
              if (auto node = store.configurations.extract(oldName)) {
                node.mapped().edit().name = newName;
                store.configurations.insert_or_assign(newName, std::move(node.mapped()));
              }
              // Defaults map a model to a configuration's name: an entry from m to "a" becomes one
              // from m to "b".
              for (auto& [model, name] : store.defaults)
                if (name == oldName) name = newName;
              setConfigs(std::move(store));
              moveDraft(oldName, newName);
              auto recent = configsState_->recentConfigs_;
              std::replace(recent.begin(), recent.end(), oldName, newName);
              keepRecents(std::move(recent));
              // Comes after the store, draft and recent list have moved, so the selected page
              // finds its data under the new name.
              setSelection(pages::Selection::config(newName));
              loadConfigs(configReadTimeout);
              if (then) then();
            });
}

// An unsaved configuration is just forgotten. A saved one is forgotten only after the service
// confirms the deletion; otherwise it stays, and the read shows what the store holds.
void DailyModel::deleteConfig(const std::string& name) {
  if (recorded("deleteConfig", nlohmann::json::array({name}))) return;
  assertMainThread();
  if (configsState_->newConfigs_.contains(name)) {
    forgetConfig(name);
    return;
  }
  runDaemon(l10n::L("構成「%@」を削除", unicode::shownAsHeld(name)), {configOp("delete", name)},
            [this, name](bool passed) {
              noteConfigOutcome(name, passed);
              if (passed) forgetConfig(name);
              loadConfigs(configReadTimeout);
            });
}

// Removes the configuration from memory only: store, defaults, draft, recent list and selection.
// It is also the last step of a confirmed deletion.
void DailyModel::forgetConfig(const std::string& name) {
  if (recorded("forgetConfig", nlohmann::json::array({name}))) return;
  assertMainThread();
  ConfigStore store = configsState_->configs_;
  std::optional<Configuration> removed;
  // The configuration is copied out because the node ends with this statement, while its model is
  // still needed below.
  if (auto node = store.configurations.extract(name)) removed = *node.mapped();
  // Must come before the test for a missing default, or the removed configuration would still
  // count as one.
  std::erase_if(store.defaults, [&](const auto& entry) { return entry.second == name; });
  if (removed && !store.defaults.contains(removed->model)) {
    // Until the next read: the remaining one of the model whose name sorts first.
    std::vector<std::string> left;
    for (const auto& [other, config] : store.configurations)
      if (config->model == removed->model) left.push_back(other);
    // If "b" and "a" remain for the model, "a" becomes its default; if none remain, the model has
    // no default.
    std::sort(left.begin(), left.end());
    if (!left.empty()) store.defaults.emplace(removed->model, left.front());
  }
  setConfigs(std::move(store));
  dropUnsaved(name);
  auto recent = configsState_->recentConfigs_;
  std::erase(recent, name);
  keepRecents(std::move(recent));
  // A selection on another configuration is left as it is.
  if (selectedConfig() == name) setSelection(std::nullopt);
}

}  // namespace store
