// A saved configuration's calibration: its result and what it was read
// against, whether a measurement may start, the measurement, and adopting a
// recommended layer count into the configuration.
#include <algorithm>

#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "store/daily_model.h"
#include "store/daily_model_background.h"
#include "store/image_model.h"
#include "store/store_state.h"

namespace store {

namespace {

// Looks through the result's own picks and those of each curve row, since either may be offered
// for adoption. The whole pick must match, not just its layer count.
bool among(const Calibration& result, const Calibration::Pick& pick) {
  for (const auto& [profile, recommended] : result.picks)
    if (recommended == pick) return true;
  for (const auto& row : result.curve)
    for (const auto& [metric, profiles] : row.picks)
      for (const auto& [profile, recommended] : profiles)
        if (recommended == pick) return true;
  return false;
}

// A pick as the calibration result writes one.
nlohmann::json pickJSON(const Calibration::Pick& pick) {
  // An unset objective is written as null, so the keys are the same for each pick.
  return {{"amd_layers", pick.amdLayers},
          {"decode_tps", pick.decodeTps},
          {"mac_bytes", pick.macBytes},
          {"amd_bytes", pick.amdBytes},
          {"objective", pick.objective ? nlohmann::json(*pick.objective) : nlohmann::json()},
          {"objective_value", pick.objectiveValue ? nlohmann::json(*pick.objectiveValue) : nlohmann::json()}};
}

}  // namespace

// A snapshot of what a calibration result depends on: the saved configuration, the CLI and the
// latest inventory. It is taken before a read and compared later to tell whether the result still
// applies. An unsaved configuration has none.
std::optional<DailyModel::CalibrationSource> DailyModel::calibrationSource(const std::string& name) const {
  auto saved = configsState_->configs_.configurations.find(name);
  if (saved == configsState_->configs_.configurations.end()) return std::nullopt;
  return CalibrationSource{saved->second, statusState_->cli_, statusState_->inventory_.latest()};
}

// Reads the stored result with --show and starts no measurement. The result is kept only if the
// source is still equal when the read returns.
void DailyModel::loadConfigCalibration(const std::string& name) {
  if (recorded("loadConfigCalibration", nlohmann::json::array({name}))) return;
  assertMainThread();
  auto model = configModel(name);
  if (!model) return;
  auto source = calibrationSource(name);
  if (!source || !source->cli) return;
  std::vector<std::string> arguments{"calibrate", *model, "--configuration", name, "--show", "--json"};
  // Fixed before the job is queued, so waiting for the executor uses up part of it.
  const double deadline = env_.now() + 60;
  background(
      [this, cli = *source->cli, arguments, deadline, environment = environment_](std::stop_token stop) {
        return readPlanCommand(cli, arguments, deadline, environment, stop);
      },
      [this, name, source = *source](CommandResult read) {
        // A result read against another configuration, runner or inventory is stale.
        if (calibrationSource(name) != source) return;
        // A failed read is not dropped: its code goes in with the output, and what comes out
        // replaces the earlier result.
        Calibration result = Calibration::read(read.code, read.output, name);
        auto results = configsState_->configCalibrations_;
        results.insert_or_assign(name, std::move(result));
        setConfigCalibrations(std::move(results));
        // The source is stored under the same name as the result, because measuring and adopting
        // both compare it with the current one.
        auto sources = configsState_->configCalibrationSources_;
        sources.insert_or_assign(name, source);
        setConfigCalibrationSources(std::move(sources));
      });
}

// Returns a copy, so putting the configurations' read error in place of the reason leaves the
// stored result unchanged.
std::optional<Calibration> DailyModel::configCalibration(const std::string& name) const {
  auto found = configsState_->configCalibrations_.find(name);
  if (found == configsState_->configCalibrations_.end()) return std::nullopt;
  Calibration result = found->second;
  if (result.status == "unavailable" && configsState_->configsError_)
    result.reason = configsState_->configsError_;
  return result;
}

// An empty return means that measuring may start; otherwise it is the text to show. Whether the
// result is current is settled first, since its supported and canMeasureNow flags mean nothing
// when they describe another state.
std::optional<std::string> DailyModel::configMeasureRefusal(const std::string& name) const {
  const std::string pending = l10n::L("この構成のキャリブレーション状態を確認中です。");
  const std::optional<Calibration> found = configCalibration(name);
  if (!found) return pending;
  const Calibration& result = *found;
  if (result.configuration != name) return pending;
  auto source = calibrationSource(name);
  if (!source) return pending;
  auto read = configsState_->configCalibrationSources_.find(name);
  // If the inventory has changed since the result was read, the sources differ and the answer
  // stays pending until a new read.
  if (read == configsState_->configCalibrationSources_.end() || read->second != *source) return pending;
  if (result.supported && result.canMeasureNow) {
    // The measuring command passes only the configuration's name, so edits held in memory would
    // not be measured.
    if (configsState_->newConfigs_.contains(name) || configChanged(name))
      return l10n::L("編集中の構成は測定できません。保存してから測定してください。");
    if (auto refusal = calibrationStartRefusal()) return refusal;
    if (statusState_->command_ || image_->imageAction() || !canStart())
      return l10n::L("停止中で他の操作がない時だけ測定できます。");
    return std::nullopt;
  }
  // Reached when the result is current but rules out measuring; its own message is preferred to
  // the general one.
  if (auto message = result.message()) return message;
  return l10n::L("この構成はキャリブレーションの対象ではありません。");
}

// Asks for the refusal again at the moment of the call, as the state may have changed since a
// button was drawn. On success the calibration is read anew, and the model's plan is reread in
// either case.
void DailyModel::measureConfig(const std::string& name) {
  if (recorded("measureConfig", nlohmann::json::array({name}))) return;
  assertMainThread();
  auto model = configModel(name);
  if (!model) return;
  if (auto refusal = configMeasureRefusal(name)) {
    setOutput(*refusal);
    return;
  }
  runSequence({{"calibrate", *model, "--configuration", name}}, std::nullopt, *model,
              [this, name] { loadConfigCalibration(name); });
}

// Puts a recommended layer count into the configuration's draft and saves it. Each check that
// fails returns without a message and changes nothing.
void DailyModel::adoptConfig(const std::string& name, const Calibration::Pick& pick) {
  if (recorded("adoptConfig", nlohmann::json::array({name, pickJSON(pick)}))) return;
  assertMainThread();
  if (statusState_->command_ || image_->imageAction()) return;
  auto found = configsState_->configCalibrations_.find(name);
  if (found == configsState_->configCalibrations_.end()) return;
  const Calibration& result = found->second;
  if (result.status != "calibrated" || !result.adoptable) return;
  if (result.configuration != name) return;
  // The pick comes from the caller, so one left over from an earlier result is turned away here.
  if (!among(result, pick)) return;
  auto source = calibrationSource(name);
  auto read = configsState_->configCalibrationSources_.find(name);
  // A recommendation read against another saved state, CLI or inventory is not adopted.
  if (!source || read == configsState_->configCalibrationSources_.end() || read->second != *source) return;
  // Saving sends the whole draft, so pending edits would be saved along with the layer count.
  if (configsState_->newConfigs_.contains(name) || configChanged(name)) return;
  auto draft = configDraft(name);
  // A draft with its own GPU placement is left alone, as only the plain layer count is set below.
  if (!draft || draft->gpuPlacement) return;
  ModelSettings adopted = *draft;
  adopted.amdLayers = pick.amdLayers;
  auto drafts = configsState_->drafts_;
  drafts.insert_or_assign(configKey(name), std::move(adopted));
  setDrafts(std::move(drafts));
  // saveConfig builds what it sends from the stored draft, so the draft has to be in place first.
  saveConfig(name);
}

}  // namespace store
