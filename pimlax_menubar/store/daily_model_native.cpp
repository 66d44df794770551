// Re-selecting the native runtime after its GPUs came back with new
// connection epochs, and the plans of the configurations that run on it.
#include <algorithm>
#include <filesystem>

#include "client/daemon_client.h"
#include "records/outside_json.h"
#include "store/daily_model.h"
#include "store/daily_model_background.h"
#include "store/image_model.h"
#include "store/store_state.h"

namespace store {

namespace {

// What the selection-observation script answered.
struct LegacyObservation {
  // Stays false unless allowsRebind accepts the answer, so a run that failed or timed out counts
  // as a refusal, and result keeps the words that say why.
  bool allowed = false;
  CommandResult result;
};

// The answer allows the rebind only when every member is exactly what this
// target expects.
bool allowsRebind(const CommandResult& result, const NativeRuntimeTarget& target) {
  // A non-zero exit is refused before its output is parsed. The -1 made for a timeout ends here as
  // well.
  if (result.code != 0) return false;
  auto answer = records::parseOutsideJSON(result.output);
  if (!answer.is_object()) return false;
  auto schema = answer.find("schema");
  // The type check comes first because JSON numbers compare across types: without it a schema of
  // 1.0 would equal 1.
  if (schema == answer.end() || !schema->is_number_integer() || *schema != 1) return false;
  auto text = [&](const char* key, const std::string& expected) {
    auto found = answer.find(key);
    return found != answer.end() && found->is_string() && found->get<std::string>() == expected;
  };
  // The answer has to name the registry and home that were asked about, so an answer on another
  // controller cannot permit this rebind.
  if (!text("registry_id", target.registry_id) || !text("controller_home", target.controller_home))
    return false;
  auto allowed = answer.find("selection_rebind_allowed");
  return allowed != answer.end() && allowed->is_boolean() && allowed->get<bool>();
}

}  // namespace

void DailyModel::reconcileNativeSelection(bool legacyOwnerFree) {
  if (recorded("reconcileNativeSelection", nlohmann::json::array({legacyOwnerFree}))) return;
  assertMainThread();
  // Nothing is re-selected during a command or image action, or on status or GPU data that is
  // stale or failed. Passing this also means status_ and nativeRuntime_ hold values, which the
  // code below dereferences.
  if (statusState_->command_ || image_->imageAction() || statusState_->statusError_ || !statusIsCurrent() ||
      !statusState_->status_ || statusState_->gpuError_ || !statusState_->nativeRuntime_) {
    return;
  }
  std::vector<PlacementPlan> held;
  for (const auto& [id, plan] : plans()) held.push_back(plan);
  auto candidate =
      NativeRuntimeTarget::reconnectedSelection(*statusState_->nativeRuntime_, held, statusState_->gpus_);
  if (!candidate) return;
  // Three ways on: a status that allows the rebind adopts the candidate at once, one that carries
  // an observation without allowing it ends here, and one without an observation asks the script,
  // whose good answer calls this method again with legacyOwnerFree set.
  if (!statusState_->status_->selectionRebindAllowed) {
    if (statusState_->status_->hasSelectionRebindObservation) return;
    if (!legacyOwnerFree) {
      observeLegacySelection(*statusState_->nativeRuntime_, 30);
      return;
    }
  }
  setNativeRuntime(std::move(candidate));
  refresh(30);
}

void DailyModel::observeLegacySelection(const NativeRuntimeTarget& target, double timeout) {
  if (recorded("observeLegacySelection", nlohmann::json::array({target.encoded(), seconds(timeout)}))) return;
  assertMainThread();
  // One observation runs at a time, and a refused one is not repeated while its token still
  // applies. Otherwise each reconcile on the same status would start the script again.
  if (!statusState_->cli_ || statusState_->legacyRebindInFlight_ ||
      (statusState_->legacyRebindAttempt_ &&
       statusState_->observations_.applies(*statusState_->legacyRebindAttempt_)))
    return;
  setLegacyRebindInFlight(true);
  const StatusObservations::Token generation = statusState_->observations_.latest();
  statusState_->legacyRebindAttempt_ = generation;
  const std::int64_t revision = statusState_->statusRevision_;
  // An absolute time, so waiting for a worker counts too: with a timeout of 30 and 12 seconds gone
  // before the work starts, the script gets 18.
  const double deadline = env_.now() + timeout;
  // The script is looked up beside the CLI's own: /a/b/cli.py leads to
  // /a/b/pimlax_selection_observation.py.
  const DailyCLI script{
      statusState_->cli_->python,
      (std::filesystem::path(statusState_->cli_->script).parent_path() / "pimlax_selection_observation.py")
          .string(),
      std::nullopt, false};
  Environment environment = environment_;
  environment["PIMLAX_DAILY_HOME"] = target.controller_home;
  background(
      [script, target, deadline, environment, reads = overrunReads_, &env = env_](std::stop_token stop) {
        LegacyObservation observation;
        double remaining = deadline - env.now();
        observation.result = remaining > 0 ? reads->run(script, {"--registry-id", target.registry_id},
                                                        environment, remaining, stop)
                                           : CommandResult{-1, "reconnect observation timed out"};
        observation.allowed = allowsRebind(observation.result, target);
        return observation;
      },
      [this, target, generation, revision, deadline](LegacyObservation observation) {
        // Cleared first, since observeLegacySelection returns early while it is set.
        setLegacyRebindInFlight(false);
        // The status moved on during the run, so the answer is dropped. Forgetting the attempt
        // lets a later reconcile ask again.
        if (!acceptsLegacySelectionObservation(target, generation, revision)) {
          statusState_->legacyRebindAttempt_.reset();
          refresh(30);
          return;
        }
        // Checked again on arrival: even an answer that allows the rebind is not used once the
        // deadline has passed.
        if (deadline <= env_.now()) {
          setOutput("Reconnect observation timed out; previous controller selection retained.");
        } else if (observation.allowed) {
          reconcileNativeSelection(true);
        } else if (observation.result.code != 0) {
          setOutput("Reconnect observation unavailable: " + observation.result.output);
        } else {
          setOutput("Reconnect: previous controller is not owner-free.");
        }
      });
}

bool DailyModel::acceptsLegacySelectionObservation(const NativeRuntimeTarget& target,
                                                   StatusObservations::Token generation,
                                                   std::int64_t revision) const {
  // The revision is compared as well as the token, and a command or image action begun meanwhile
  // also voids the answer.
  return acceptsStatusObservation(target, generation) && statusState_->statusRevision_ == revision &&
         !statusState_->command_ && !image_->imageAction();
}

void DailyModel::loadSelectedNativePlans() {
  if (recorded("loadSelectedNativePlans", nlohmann::json::array())) return;
  assertMainThread();
  if (!statusState_->nativeRuntime_) return;
  for (const auto& [name, config] : configsState_->configs_.configurations) {
    if (config->kind != Configuration::Kind::llm || !config->settings.gpuPlacement) continue;
    if (!statusState_->nativeRuntime_->observesSameNativeDevices(*config->settings.gpuPlacement)) continue;
    loadPlan(config->model, false, false, env_.now() + 60);
  }
}

// Sorting makes the result independent of the order in which GPUs are listed, while a new
// connection epoch on one of them still makes two lists differ.
std::vector<std::vector<std::string>> DailyModel::connectionIDs(const std::vector<GPUDevice>& gpus) {
  std::vector<std::vector<std::string>> ids;
  ids.reserve(gpus.size());
  for (const auto& gpu : gpus) ids.push_back({gpu.device_id, gpu.backend, gpu.connection_epoch});
  // std::string compares bytes: for UTF-8 that is Unicode scalar order, a prefix first.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace store
