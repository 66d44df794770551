// Loading a named configuration: the checks before anything is sent, then
// either the default service applies and serves it, or the native runtime
// its placement belongs to receives the settings and serve steps.
#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "pages/config_panel.h"
#include "store/daily_model.h"
#include "store/shell_model.h"
#include "store/store_state.h"
#include "unicode/shown_names.h"

namespace store {

void DailyModel::failedLoadPlan(const std::string& model, const std::optional<std::string>& why) {
  const auto waiting = loadsAwaitingPlan_.find(model);
  if (waiting == loadsAwaitingPlan_.end()) return;
  const std::string name = waiting->second;
  loadsAwaitingPlan_.erase(waiting);
  std::string reason = why.value_or("");
  if (reason.empty()) {
    const auto error = planErrors().find(model);
    reason = error != planErrors().end()
                 ? error->second
                 : statusState_->statusError_.value_or(l10n::L("配置プランを読めません"));
  }
  // Marked as a warning, as a failed action's output is.
  const std::string text =
      "\u26A0\uFE0E " + l10n::L("構成「%@」を Load できません：%@", unicode::shownAsHeld(name), reason);
  setOutput(text);
  // A Load chosen in a menu is told; while its direct part still runs, that part tells it.
  if (const auto told = menuLoadsAwaitingPlan_.extract(name); told && !menuAction())
    tellFailure(told.mapped(), text);
}

void DailyModel::noteLoadOutcome(const std::string& name, bool passed, const std::string& log) {
  auto failures = configsState_->loadFailures_;
  if (passed) {
    noteUsed(name);
    failures.erase(name);
  } else {
    const std::string line = lastNonEmptyLine(log);
    failures.insert_or_assign(name, line.empty() ? log : line);
  }
  setLoadFailures(std::move(failures));
}

void DailyModel::loadConfig(const std::string& name, bool rebind) {
  if (recorded("loadConfig", nlohmann::json::array({name, rebind}))) return;
  assertMainThread();
  const auto model = configModel(name);
  if (!model) return;
  if (auto refusal = configLoadRefusal(name)) {
    setOutput(*refusal);
    return;
  }
  const auto adapted = plan(name);
  if (!adapted) {
    // Once the plan is read and published the Load goes on by itself; a plan that cannot be read
    // ends it, said once in the output rather than nothing at all.
    loadsAwaitingPlan_[*model] = name;
    if (const auto& told = menuAction()) menuLoadsAwaitingPlan_[name] = *told;
    loadPlan(*model, false, false, env_.now() + 60, [this, name, rebind, model = *model] {
      loadsAwaitingPlan_.erase(model);
      if (const auto told = menuLoadsAwaitingPlan_.extract(name)) {
        shell_->fromMenu(told.mapped(), [this, name, rebind] { loadConfig(name, rebind); });
        return;
      }
      loadConfig(name, rebind);
    });
    if (!planning().contains(*model) && !plans().contains(*model)) failedLoadPlan(*model, std::nullopt);
    return;
  }
  const auto draft = configDraft(name);
  const bool review = draft && adapted->profileReviewNeeded(*draft);
  if (review && !rebind) {
    setSelection(pages::Selection::config(name));
    setOutput(
        l10n::L("前回保存した会話・API設定から版が変わっています。構成画面で確認して「現在の版で保存して "
                "Load」を押してください。"));
    return;
  }
  if (!draft) {
    setOutput(l10n::L("保存済みのGPU配置は未接続または実行側の対応待ちです。停止・Loadは送信していません。"));
    return;
  }
  // The rule the configuration's page and the Model menu decide by, with the cause it names.
  if (auto refused = pages::planLoadRefusal(*adapted, *draft)) {
    setOutput(l10n::L("構成「%@」を Load できません：%@", unicode::shownAsHeld(name), *refused));
    return;
  }
  const std::optional<NativeRuntimeTarget> target = adapted->nativeRuntime(*draft);
  if (!canLoadOwner(adapted->metal, target, std::nullopt)) {
    setOutput(l10n::L("現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。"));
    return;
  }
  const auto saved = configsState_->configs_.configurations.find(name);
  const bool saveFirst = configsState_->newConfigs_.contains(name) || configChanged(name) ||
                         (saved != configsState_->configs_.configurations.end() && !saved->second->id);
  const bool profileRebind = rebind && review;

  if (!target) {
    std::vector<std::pair<std::string, nlohmann::json>> ops;
    if (saveFirst) {
      auto save = saveOp(name);
      if (!save) return;
      ops.push_back(std::move(*save));
    }
    const ModelSettings selected = adapted->withContextSelection(*draft);
    nlohmann::json extra = nlohmann::json::object();
    std::optional<nlohmann::json> placement;
    if (selected.contextPlacement) {
      auto parsed = nlohmann::json::parse(selected.contextPlacement->json(), nullptr, false);
      if (!parsed.is_discarded()) placement = std::move(parsed);
    }
    if (placement) {
      extra["context_placement"] = std::move(*placement);
    } else if (selected.contextPlacementEdited) {
      // The placement was cleared: the service is told so with an empty one.
      extra["context_placement"] = nlohmann::json::object();
    }
    ops.push_back(configOp("apply", name, extra));
    if (profileRebind) {
      auto profile =
          DaemonClient::operation({"settings", *model, "--http-profile", adapted->settings.httpProfileJSON});
      if (!profile) return;
      ops.emplace_back(profile->op, profile->params);
    }
    if (!statusState_->nativeRuntime_ && statusState_->status_ && statusState_->status_->canStop())
      ops.emplace_back("workers.stop", nlohmann::json::object());
    setNativeRuntime(std::nullopt);
    ops.emplace_back(
        "models.serve",
        nlohmann::json{{"model", *model}, {"configuration", name}, {"common_api", adapted->usesCommonAPI}});
    const std::string title = l10n::L("構成「%@」を Load", unicode::shownAsHeld(name));
    // The save sent first, for the file to tell if the service stops answering after it.
    const std::optional<nlohmann::json> sent =
        saveFirst ? std::optional<nlohmann::json>(ops.front().second["config"]) : std::nullopt;
    runDaemonSteps(title, std::move(ops), [this, name, sent, model = *model](DaemonOutcome outcome) {
      const bool passed = outcome == DaemonOutcome::passed;
      // The output holds the steps' log: its last line says why a step failed. An outcome the service
      // did not confirm is no failure: the status read from now on tells what became of it.
      if (outcome != DaemonOutcome::unconfirmed) noteLoadOutcome(name, passed, statusState_->output_);
      if (outcome == DaemonOutcome::unconfirmed && sent) noteUnknownSave(name, *sent);
      if (passed) {
        dropUnsaved(name);
      }
      auto plans = this->plans();
      plans.erase(model);
      setPlans(std::move(plans));
      loadPlan(model, false, false, env_.now() + 60);
      loadConfigs(30);
    });
    return;
  }

  const bool sameController =
      statusState_->nativeRuntime_ && statusState_->nativeRuntime_->sameController(*target);
  setNativeRuntime(target);
  ModelSettings settings = adapted->withContextSelection(*draft);
  // The settings step carries an HTTP profile only when it is bound again.
  settings.httpProfileJSON = profileRebind ? adapted->settings.httpProfileJSON : std::string();
  // Built when they run, so that they see the status of that moment.
  auto steps = [this, sameController, settings, model = *model, name, target = *target,
                split = adapted->canSplit()] {
    std::vector<std::vector<std::string>> list;
    if (sameController && statusState_->status_ && statusState_->status_->canStop()) list.push_back({"stop"});
    list.push_back(settings.arguments(model, split));
    std::vector<std::string> serve{"serve", model, "--configuration", name};
    if (target.usesCommonAPI()) serve.push_back("--common-api");
    list.push_back(std::move(serve));
    // A failed step is kept for the configuration as the service's road keeps it; an outcome the
    // service did not confirm is no failure.
    runSequenceEnding(std::move(list), target, model,
                      [this, name](const std::string& log, const CommandResult& last) {
                        if (!last.unconfirmed) noteLoadOutcome(name, last.code == 0, log);
                      });
  };
  if (saveFirst) {
    saveConfig(name, steps);
  } else {
    steps();
  }
}

}  // namespace store
