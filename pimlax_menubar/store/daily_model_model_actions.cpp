// The model actions: load, eject (at once or deferred while a load runs), the
// eject menu, save, adopt, measure and the engine choice, with the lookups
// they and the screens share.
#include <algorithm>

#include "client/daemon_client.h"
#include "image/image_choice.h"
#include "image/image_runs.h"
#include "l10n/localized.h"
#include "records/texts.h"
#include "status/metal_state.h"
#include "store/daily_model.h"
#include "store/daily_model_background.h"
#include "store/image_model.h"
#include "store/models_model.h"
#include "store/store_state.h"

namespace store {

namespace {

constexpr double planDeadline = 60;
constexpr double pollInterval = 1;
constexpr double operationLimit = 1500;

const char* const ownerRefusal =
    "現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。";

// The client of the runner's own socket, else of the default data root.
DaemonClient serviceClient(const std::optional<DailyCLI>& cli, const Environment& environment) {
  std::optional<std::string> socket = cli ? cli->daemonSocket() : std::nullopt;
  return socket ? DaemonClient(*socket, "operator", std::nullopt) : DaemonClient::standard(environment);
}

// A stop goes first only when the new target runs on the controller (or the
// default service) that serves now; a change of controller leaves the old
// owner alone.
bool stopsFirst(const std::optional<NativeRuntimeTarget>& target,
                const std::optional<NativeRuntimeTarget>& current) {
  if (!target && !current) return true;
  return target && current && target->sameController(*current);
}

}  // namespace

// Lookups.

std::vector<ModelRow> DailyModel::registered() const {
  std::vector<ModelRow> rows;
  std::copy_if(models_->rows().begin(), models_->rows().end(), std::back_inserter(rows),
               [](const ModelRow& r) { return r.registered; });
  return rows;
}

bool DailyModel::isConnected(const std::string& deviceID) const {
  return std::any_of(statusState_->gpus_.begin(), statusState_->gpus_.end(),
                     [&](const GPUDevice& gpu) { return gpu.device_id == deviceID; });
}

bool DailyModel::ownsModel(const std::string& model) const {
  const ModelRow* r = findRow(model);
  if (r && r->metal)
    return statusState_->metalModel_ == model &&
           metalStateOf(statusState_->metalState_) != MetalState::stopped;
  // An image engine holds the Radeon while the image lane runs it or while the language-model
  // lane loads it; that load is no language model's.
  if (!r && ImageChoice::fromId(model))
    return radeonEngineLoad() == model || (radeonOwnedByImage() && image_->image()->phase == model);
  if (!statusState_->status_) return false;
  // The loaded model first; the model being loaded only when none is.
  std::optional<std::string> named = statusState_->status_->model;
  if (!named && statusState_->status_->load && !radeonEngineLoad())
    named = statusState_->status_->load->model;
  return named == model;
}

// Load.

void DailyModel::load(const std::string& model) {
  if (recorded("load", nlohmann::json::array({model}))) return;
  assertMainThread();
  if (isLoading(model)) {
    setOutput(l10n::L("このモデルは読み込み中です。Load は送信していません。"));
    return;
  }
  if (isRunning(model)) {
    setOutput(l10n::L("このモデルは稼働中です。Load は送信していません。"));
    return;
  }
  auto found = models_->plans().find(model);
  if (found == models_->plans().end()) {
    // Only a published plan calls back, so a failed read ends the chain.
    loadPlan(model, false, false, env_.now() + planDeadline, [this, model] { load(model); });
    return;
  }
  const PlacementPlan plan = found->second;
  // The saved settings only: unsaved drafts play no part in a load.
  const ModelSettings settings = plan.reconnected(plan.resolvingContext(plan.settings));
  if (!plan.canLoad(settings)) {
    setOutput(plan.attached(settings)
                  ? l10n::L("保存済みのGPU配置は実行側の対応待ちです。モデル画面で確認してください。")
                  : l10n::L("保存済みの構成の GPU が接続されていないため Load できません。"));
    return;
  }
  if (auto refusal = calibrationRefusal(plan, settings)) {
    setOutput(*refusal);
    return;
  }
  std::optional<NativeRuntimeTarget> target = plan.nativeRuntime(settings);
  if (!canLoadOwner(plan.metal, target, std::nullopt)) {
    setOutput(l10n::L(ownerRefusal));
    return;
  }
  if (auto r = row(model); r && r->metal) {
    std::vector<std::vector<std::string>> steps;
    if (plan.needsContextSelectionSave(settings))
      steps.push_back(plan.withContextSelection(settings).arguments(model, false));
    steps.push_back({"metal", "start", model});
    runSequence(std::move(steps), std::nullopt);
    return;
  }
  bool sendSettings = false;
  if (plan.contextPolicy) {
    sendSettings =
        plan.needsContextSelectionSave(settings) || settings.gpuPlacement != plan.settings.gpuPlacement;
  } else {
    sendSettings = target.has_value();
  }
  serveOnExternalSide(
      plan, model, std::move(target),
      sendSettings ? std::optional(plan.withContextSelection(settings).arguments(model, plan.canSplit()))
                   : std::nullopt);
}

void DailyModel::serveOnExternalSide(const PlacementPlan& plan, const std::string& model,
                                     std::optional<NativeRuntimeTarget> target,
                                     std::optional<std::vector<std::string>> settingsStep) {
  const bool stopFirst = stopsFirst(target, statusState_->nativeRuntime_);
  // Selected before anything is sent; it stays when the steps fail.
  setNativeRuntime(target);
  std::vector<std::vector<std::string>> steps;
  if (stopFirst && statusState_->status_ && statusState_->status_->canStop()) steps.push_back({"stop"});
  if (settingsStep) steps.push_back(std::move(*settingsStep));
  std::vector<std::string> serve{"serve", model};
  if (target ? target->common_api_schema == 1 : plan.usesCommonAPI) serve.push_back("--common-api");
  steps.push_back(std::move(serve));
  runSequence(std::move(steps), std::move(target));
}

// Eject.

void DailyModel::eject(const std::optional<std::string>& model) {
  if (recorded("eject", nlohmann::json::array({model ? nlohmann::json(*model) : nlohmann::json()}))) return;
  assertMainThread();
  if (auto r = row(model); r && r->metal) {
    runSequence({{"metal", "stop", *model}}, std::nullopt);
    return;
  }
  if (refusedWhileSilent(Property::ejectRefusal)) return;
  // A load in flight, this application's or another client's: the service keeps the stop for its end.
  if (statusState_->command_ || canDeferEject()) {
    deferEject();
    return;
  }
  runSequence({{"stop"}}, statusState_->nativeRuntime_);
}

bool DailyModel::canDeferEject() const {
  // The deferred stop is the service's to keep.
  if (statusState_->nativeRuntime_ || statusState_->ejectDeferred_ || serviceSilent() ||
      !statusState_->status_ || statusState_->status_->operation != "serve")
    return false;
  return statusState_->status_->load.has_value() || statusState_->status_->ownerState == "loading";
}

void DailyModel::deferEject() {
  if (recorded("deferEject", nlohmann::json::array())) return;
  assertMainThread();
  if (!canDeferEject() || !statusState_->cli_) return;
  std::optional<DaemonClient::Operation> operation = DaemonClient::operation({"stop"});
  if (!operation) return;
  setEjectDeferred(true);
  setEjectRefusal(std::nullopt);
  // Outside the busy gate: the running action is the load being ejected.
  background(
      [client = serviceClient(statusState_->cli_, environment_), operation = *operation,
       &env = env_](std::stop_token stop) {
        auto result = env.run(client, operation.op, operation.params, pollInterval, operationLimit,
                              [stop] { return stop.stop_requested(); });
        return result.ok() ? result.value() : CommandResult{-1, result.description()};
      },
      [this, told = menuAction()](CommandResult result) {
        if (result.code != 0) {
          setEjectDeferred(false);
          setEjectRefusal(
              l10n::L("読み込み中の Eject を受け付けられませんでした：%@", lastNonEmptyLine(result.output)));
          if (told && statusState_->ejectRefusal_) tellFailure(*told, *statusState_->ejectRefusal_);
        }
        refresh(30);
      });
}

bool DailyModel::canEjectRadeon() const {
  if (statusState_->command_ || image_->imageAction()) return false;
  if (!radeonOwnedByImage()) return canStop();
  if (!image_->image() || !image_->image()->busy) return true;
  return !*image_->image()->busy;
}

void DailyModel::ejectRadeon() {
  if (recorded("ejectRadeon", nlohmann::json::array())) return;
  assertMainThread();
  if (refusedWhileSilent(Property::ejectRefusal)) return;
  if (radeonOwnedByImage()) {
    image_->afterQueues("Eject", [this] { image_->stopImage(); });
    return;
  }
  eject(std::nullopt);
}

// Save.

void DailyModel::save(const std::string& model, bool load) {
  if (recorded("save", nlohmann::json::array({model, load}))) return;
  assertMainThread();
  const std::optional<ModelRow> modelRow = row(model);
  auto planFound = models_->plans().find(model);
  auto draftFound = configsState_->drafts_.find(model);
  if (!modelRow || planFound == models_->plans().end() || draftFound == configsState_->drafts_.end()) return;
  const PlacementPlan plan = planFound->second;
  const ModelSettings draft = draftFound->second;
  // An id the service refuses would be registered by the tool and then refused by every settings
  // write of the model: it is not registered at all.
  if (!modelRow->registered && !records::plainName(plan.model)) {
    setOutput(l10n::L(
        "モデル ID「%@」では登録できません。使えるのは半角英数字と . _ - : だけです（「-」で始めず、255 "
        "文字まで）。",
        plan.model));
    return;
  }
  // A refused load sends nothing at all, not even the save.
  if (load) {
    if (auto refusal = calibrationRefusal(plan, draft)) {
      setOutput(*refusal);
      return;
    }
    if (!plan.canLoad(draft)) return;
    if (!canLoadOwner(plan.metal, plan.nativeRuntime(draft), plan.model)) {
      setOutput(l10n::L(ownerRefusal));
      return;
    }
  }
  std::vector<std::vector<std::string>> steps;
  if (!modelRow->registered) {
    std::vector<std::string> add{"add-model",      modelRow->path.value_or(""), "--id", plan.model,
                                 "--http-profile", draft.httpProfileJSON};
    if (draft.amdLayers >= 1) {
      add.push_back("--amd-layers");
      add.push_back(std::to_string(draft.amdLayers));
    }
    steps.push_back(std::move(add));
  }
  steps.push_back(plan.withContextSelection(draft).arguments(plan.model, plan.canSplit()));
  runSequence(std::move(steps), std::nullopt, std::nullopt,
              [this, model, modelRow = *modelRow, plan, draft, load] {
                auto plans = models_->plans();
                plans.erase(model);
                setPlans(std::move(plans));
                if (modelRow.registered) {
                  loadPlan(model, false, false, env_.now() + planDeadline);
                } else {
                  reloadModels(true, 60);
                  if (modelRow.configurationOnly) {
                    auto restored = models_->plans();
                    restored.insert_or_assign(plan.model, plan);
                    setPlans(std::move(restored));
                    newConfig(plan.model, std::nullopt);
                  } else {
                    setSelection(pages::Selection::model(plan.model));
                  }
                }
                if (!load) return;
                if (auto refusal = calibrationRefusal(plan, draft)) {
                  setOutput(*refusal);
                  return;
                }
                if (plan.metal) {
                  std::vector<std::vector<std::string>> metalSteps;
                  if (statusState_->metalModel_ == plan.model &&
                      metalStateOf(statusState_->metalState_) == MetalState::ready)
                    metalSteps.push_back({"metal", "stop", plan.model});
                  metalSteps.push_back({"metal", "start", plan.model});
                  runSequence(std::move(metalSteps), std::nullopt);
                  return;
                }
                // The save has just written the settings: no settings step.
                serveOnExternalSide(plan, plan.model, plan.nativeRuntime(draft), std::nullopt);
              });
}

// Adopt, measure and engines.

void DailyModel::adopt(const std::string& model, const std::string& profile) {
  if (recorded("adopt", nlohmann::json::array({model, profile}))) return;
  assertMainThread();
  runSequence({{"settings", model, "--profile", profile}}, std::nullopt, std::nullopt, [this, model] {
    auto plans = models_->plans();
    plans.erase(model);
    setPlans(std::move(plans));
    loadPlan(model, false, false, env_.now() + planDeadline);
  });
}

void DailyModel::measure(const std::string& model) {
  if (recorded("measure", nlohmann::json::array({model}))) return;
  assertMainThread();
  if (auto refusal = calibrationStartRefusal()) {
    setOutput(*refusal);
    return;
  }
  runSequence({{"calibrate", model}}, std::nullopt);
}

void DailyModel::setEngine(const std::string& model, const std::string& engine) {
  if (recorded("setEngine", nlohmann::json::array({model, engine}))) return;
  assertMainThread();
  runDaemon(l10n::L("エンジンを「%@」に保存", engine),
            {{"settings.set", {{"target", "engine"}, {"model", model}, {"engine", engine}}}},
            [this](bool) { loadEngines(); });
}

void DailyModel::loadEngines() {
  if (recorded("loadEngines", nlohmann::json::array())) return;
  assertMainThread();
  const std::optional<DailyCLI> started = statusState_->cli_;
  // No deadline: the client's limit of one exchange applies. Failures are
  // dropped without a word.
  background(
      [client = serviceClient(statusState_->cli_, environment_),
       &env = env_](std::stop_token stop) -> std::optional<nlohmann::json> {
        auto reply = env.call(client, "models.list", nlohmann::json::object(), std::nullopt,
                              [stop] { return stop.stop_requested(); });
        if (!reply.ok()) return std::nullopt;
        return std::move(reply).value();
      },
      [this, started](std::optional<nlohmann::json> reply) {
        if (!reply || statusState_->cli_ != started) return;
        setEngines(ModelEngines::parse(*reply));
      });
}

}  // namespace store
