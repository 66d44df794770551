// The model list, the GPUs and network nodes, and each model's plan and
// calibration, with the queries the other parts share on them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "client/daemon_client.h"
#include "configs/plan_config_gpus.h"
#include "image/image_choice.h"
#include "image/image_runs.h"
#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/outside_json.h"
#include "status/metal_state.h"
#include "store/agents_model.h"
#include "store/daily_model.h"
#include "store/daily_model_background.h"
#include "store/models_model.h"
#include "store/settings_model.h"
#include "store/store_state.h"

namespace store {

namespace {

// A deadline as the action hook gives it: whole seconds from now.
std::int64_t secondsFromNow(const StoreEnv& env, double deadline) {
  return std::llround(deadline - env.now());
}

std::optional<std::string> selectedId(const std::optional<pages::Selection>& selection,
                                      pages::Selection::Kind kind) {
  if (!selection || selection->kind() != kind) return std::nullopt;
  return selection->id();
}

// What a catalogue read hands back. The listings are decoded in the job: at a thousand models
// decoding is the costly part, and the decoders touch no store state.
struct CatalogueReading {
  std::optional<std::vector<ModelRow>> rows;
  DailyModel::ListsReading lists;
  CommandResult clients;
};

// What a GPU read hands back; the listing is split and decoded in the job.
struct GPUReading {
  bool timedOut = false;
  std::int32_t code = 0;
  std::optional<std::vector<GPUDevice>> devices;
  std::optional<nlohmann::json> object;
  std::vector<NodeState> nodes;
  std::optional<std::string> nodesError;
};

GPUReading readGPUs(const StoreEnv& env, const DailyCLI& cli, double deadline, const Environment& environment,
                    const std::stop_token& stop, OverrunReads& reads) {
  GPUReading reading;
  double remaining = deadline - env.now();
  CommandResult result = remaining > 0 ? reads.run(cli, {"gpus", "--json"}, environment, remaining, stop)
                                       : CommandResult{-1, "GPU inventory observation timed out"};
  reading.code = result.code;
  auto parsed = records::parseOutsideJSON(lastNonEmptyLine(result.output));
  if (!parsed.is_object()) return reading;
  if (const auto* devices = records::member(parsed, "devices")) {
    auto decoded = GPUDevice::decodeList(*devices, "devices");
    if (decoded) reading.devices = std::move(decoded).value();
  }
  if (const auto* nodes = records::member(parsed, "nodes")) {
    auto decoded = NodeState::decodeList(*nodes, "nodes");
    if (decoded) reading.nodes = std::move(decoded).value();
  }
  reading.nodesError = records::textAt(parsed, "nodes_error");
  reading.object = std::move(parsed);
  return reading;
}

// What a plan read hands back.
struct PlanReading {
  CommandResult plan;
  std::optional<CommandResult> calibration;
};

}  // namespace

// A plan that could not be read: the model's page tells why, in its calibration's place too.
void DailyModel::failPlan(const std::string& id, const std::string& text) {
  auto plans = models_->plans();
  plans.erase(id);
  setPlans(std::move(plans));
  auto calibrations = models_->calibrations();
  // The plan's failure is the cause, not the bundle.
  Calibration failed = Calibration::unavailable(text);
  failed.reason = failed.changed.empty() || failed.changed.front().empty()
                      ? std::nullopt
                      : std::optional(failed.changed.front());
  calibrations.insert_or_assign(id, std::move(failed));
  setCalibrations(std::move(calibrations));
  auto errors = models_->planErrors();
  errors.insert_or_assign(id, text);
  setPlanErrors(std::move(errors));
}

// The catalogue.

void DailyModel::reloadModels(bool refreshInventory, double timeout) {
  if (recorded("reloadModels", nlohmann::json::array({refreshInventory, seconds(timeout)}))) return;
  assertMainThread();
  statusState_->legacyRebindAttempt_.reset();
  if (!statusState_->cli_) return;
  const CatalogueReads::Token generation = models_->beginCatalogueRead();
  const std::optional<NativeRuntimeTarget> target = statusState_->nativeRuntime_;
  const ClientReads::Token clientGeneration = agents_->latestClientRead();
  const double deadline = env_.now() + timeout;
  loadConfigs(timeout);
  if (refreshInventory) loadGPUs(true, 30);
  const DailyCLI cli = *statusState_->cli_;
  background(
      [cli, target, deadline, environment = environment_, reads = overrunReads_,
       &env = env_](std::stop_token stop) {
        auto read = [&](std::vector<std::string> words) {
          double remaining = deadline - env.now();
          if (remaining <= 0) return CommandResult{-1, "model observation timed out"};
          return reads->run(cli, words, environment, remaining, stop);
        };
        CatalogueReading reading;
        if (CommandResult models = read({"models"}); models.code == 0)
          reading.rows = ModelRow::rows(models.output);
        CommandResult folders = read({"folders", "--json"});
        reading.lists = SettingsModel::decodeLists(folders, read({"apis", "--json"}));
        reading.clients =
            AgentsModel::readClients(env, cli, target, deadline, environment, stop, reads.get());
        return reading;
      },
      [this, cli, generation, target, clientGeneration, deadline](CatalogueReading reading) {
        if (statusState_->cli_ != cli || !models_->catalogueReadApplies(generation)) return;
        if (deadline <= env_.now()) {
          if (agents_->acceptsClientObservation(target, clientGeneration))
            agents_->publishClients({-1, "model observation timed out"}, false);
          return;
        }
        if (reading.rows) setRows(std::move(*reading.rows));
        settings_->publishLists(std::move(reading.lists));
        if (agents_->acceptsClientObservation(target, clientGeneration))
          agents_->publishClients(reading.clients, false);
      });
}

// The GPUs and network nodes.

void DailyModel::loadGPUs(bool reloadPlans, double timeout) {
  if (recorded("loadGPUs", nlohmann::json::array({reloadPlans, seconds(timeout)}))) return;
  assertMainThread();
  if (!statusState_->cli_) return;
  if (statusState_->loadingGPUs_) {
    setGpuRefreshPending(true);
    setGpuPlansPending(statusState_->gpuPlansPending_ || reloadPlans);
    return;
  }
  setLoadingGPUs(true);
  const double deadline = env_.now() + timeout;
  const DailyCLI cli = *statusState_->cli_;
  background([cli, deadline, environment = environment_, reads = overrunReads_, &env = env_](
                 std::stop_token stop) { return readGPUs(env, cli, deadline, environment, stop, *reads); },
             [this, cli, deadline, reloadPlans](GPUReading reading) {
               setLoadingGPUs(false);
               if (statusState_->cli_ != cli) {
                 setGpuRefreshPending(false);
                 setGpuPlansPending(false);
                 loadGPUs(true, 30);
                 return;
               }
               const bool timedOut = deadline <= env_.now();
               const bool succeeded = !timedOut && reading.code == 0;
               std::vector<GPUDevice> list;
               std::optional<std::string> message;
               if (timedOut) {
                 message = l10n::L("GPU 一覧の取得がタイムアウトしました");
               } else if (reading.code != 0) {
                 message = l10n::L("GPU 一覧を取得できませんでした");
               } else if (reading.devices) {
                 list = std::move(*reading.devices);
                 message = records::textAt(*reading.object, "error");
               } else {
                 std::optional<std::string> error =
                     reading.object ? records::textAt(*reading.object, "error") : std::nullopt;
                 message = error ? *error : l10n::L("この bundle は GPU 一覧に未対応です");
               }
               bool changed = connectionIDs(list) != connectionIDs(statusState_->gpus_);
               if (!changed) changed = reloadPlans || message != statusState_->gpuError_;
               setGpus(std::move(list));
               setGpuError(message);
               if (succeeded) {
                 settings_->publishNodes(std::move(reading.nodes), reading.nodesError);
               } else {
                 setNodeStates({});
               }
               if (changed) {
                 statusState_->inventory_.outdate();
                 statusState_->observations_.outdate();
                 // The status read before the change no longer lets anything start or stop: it is
                 // read again now rather than at the timer's next turn (one in flight is taken
                 // again when it ends).
                 refresh(30);
                 readPlansAgain();
               }
               if (statusState_->gpuRefreshPending_) {
                 const bool plansToo = statusState_->gpuPlansPending_;
                 setGpuRefreshPending(false);
                 setGpuPlansPending(false);
                 loadGPUs(plansToo, 30);
               }
             });
}

// Plans and calibrations.

void DailyModel::readPlansAgain() {
  assertMainThread();
  // In first-seen order, each model once.
  std::vector<std::string> models;
  auto add = [&](const std::string& id) {
    if (std::find(models.begin(), models.end(), id) == models.end()) models.push_back(id);
  };
  for (const auto& [id, plan] : models_->plans()) add(id);
  for (const auto& [id, text] : models_->planErrors()) add(id);
  if (auto name = selectedConfig())
    if (auto model = configModel(*name)) add(*model);
  if (statusState_->nativeRuntime_) {
    for (const auto& [name, config] : configsState_->configs_.configurations)
      if (config->settings.gpuPlacement &&
          statusState_->nativeRuntime_->observesSameNativeDevices(*config->settings.gpuPlacement))
        add(config->model);
  }
  setPlans({});
  for (const auto& id : models) loadPlan(id, true, true, env_.now() + 60);
}

void DailyModel::loadPlan(const std::string& id, bool force, bool preserveDraft, double deadline,
                          std::function<void()> then) {
  if (recorded("loadPlan", nlohmann::json::array({id, force, preserveDraft, secondsFromNow(env_, deadline)}),
               then))
    return;
  assertMainThread();
  if (!statusState_->cli_) return;
  if (models_->planning().contains(id)) {
    // The read in flight publishes this plan: the caller goes on with it then.
    if (then) planWaiters_[id].push_back(std::move(then));
    return;
  }
  const ModelRow* found = findRow(id);
  if (!found) return;
  if (!force && models_->plans().contains(id)) return;
  const ModelRow modelRow = *found;
  const InventoryReads::Token generation = statusState_->inventory_.latest();
  auto inFlight = models_->planning();
  inFlight.insert(id);
  setPlanning(std::move(inFlight));
  if (models_->planErrors().contains(id)) {
    auto errors = models_->planErrors();
    errors.erase(id);
    setPlanErrors(std::move(errors));
  }
  std::vector<std::string> words;
  if (modelRow.registered) {
    words = {"plan", id, "--json"};
  } else {
    words = {"plan", "--gguf", modelRow.path.value_or("")};
    if (modelRow.name) {
      words.push_back("--name");
      words.push_back(*modelRow.name);
    }
    words.push_back("--json");
  }
  const DailyCLI cli = *statusState_->cli_;
  background(
      [this, cli, words, deadline, modelRow, environment = environment_](std::stop_token stop) {
        PlanReading reading;
        reading.plan = readPlanCommand(cli, words, deadline, environment, stop);
        if (reading.plan.code == 0 && modelRow.registered && !modelRow.metal) {
          reading.calibration = readPlanCommand(cli, {"calibrate", modelRow.id, "--show", "--json"}, deadline,
                                                environment, stop);
        }
        return reading;
      },
      [this, id, cli, generation, deadline, preserveDraft, then](PlanReading reading) {
        auto planning = models_->planning();
        planning.erase(id);
        setPlanning(std::move(planning));
        const std::string timedOut = l10n::L("配置プランの取得がタイムアウトしました");
        if (deadline <= env_.now()) {
          planWaiters_.erase(id);
          failPlan(id, timedOut);
          failedLoadPlan(id, timedOut);
          return;
        }
        if (statusState_->cli_ != cli || !statusState_->inventory_.applies(generation)) {
          loadPlan(id, true, true, deadline, then);
          // Callers waiting on a read that does not start again are let go.
          if (!models_->planning().contains(id)) {
            planWaiters_.erase(id);
            failedLoadPlan(id, std::nullopt);
          }
          return;
        }
        std::optional<PlacementPlan> plan;
        std::string error;
        if (reading.plan.code != 0) {
          const std::string line = lastNonEmptyLine(reading.plan.output);
          error = line.empty() ? DailyError::makeInvalidStatus(reading.plan.output).description() : line;
        } else {
          auto decoded = PlacementPlan::decode(reading.plan.output);
          if (decoded.ok()) {
            plan = std::move(decoded).value();
          } else if (std::holds_alternative<DecodeError>(decoded.error().cause)) {
            // The printed plan itself is no reason: what could not be decoded in it is.
            error = l10n::L("配置プランを読めません：%@", decoded.error().description());
          } else {
            const std::string line = lastNonEmptyLine(reading.plan.output);
            error = line.empty() ? decoded.error().description() : line;
          }
        }
        if (!plan) {
          planWaiters_.erase(id);
          failPlan(id, error);
          failedLoadPlan(id, error);
          return;
        }
        std::optional<Calibration> calibration;
        if (reading.calibration) {
          calibration = Calibration::read(reading.calibration->code, reading.calibration->output);
        }
        if (deadline <= env_.now()) {
          planWaiters_.erase(id);
          failPlan(id, timedOut);
          failedLoadPlan(id, timedOut);
          return;
        }
        auto calibrations = models_->calibrations();
        if (calibration) {
          calibrations.insert_or_assign(id, *calibration);
        } else {
          calibrations.erase(id);
        }
        setCalibrations(std::move(calibrations));
        auto plans = models_->plans();
        plans.insert_or_assign(id, *plan);
        setPlans(std::move(plans));
        auto drafts = configsState_->drafts_;
        if (!preserveDraft || !drafts.contains(id))
          drafts.insert_or_assign(id, ModelSettings::initial(*plan));
        if (auto draft = drafts.find(id); draft != drafts.end())
          draft->second = plan->reconnected(draft->second);
        setDrafts(std::move(drafts));
        auto waiting = planWaiters_.extract(id);
        if (then) then();
        if (!waiting.empty())
          for (auto& waiter : waiting.mapped()) waiter();
      });
}

CommandResult DailyModel::readPlanCommand(const DailyCLI& cli, const std::vector<std::string>& arguments,
                                          double deadline, const Environment& environment,
                                          const std::stop_token& stop) {
  const CommandResult timedOut{-1, "plan observation timed out"};
  if (deadline - env_.now() <= 0) return timedOut;
  // Waits for a permit until the deadline, looking at the stop token every
  // 100 ms so that a store going away is not held up.
  bool permitted = false;
  while (!permitted && !stop.stop_requested()) {
    const double left = deadline - env_.now();
    if (left <= 0) break;
    permitted = planReadSlots_.try_acquire_for(std::chrono::duration<double>(std::min(left, 0.1)));
  }
  if (!permitted) return timedOut;
  struct Permit {
    std::counting_semaphore<2>& held;
    ~Permit() { held.release(); }
  } permit{planReadSlots_};
  if (deadline <= env_.now()) return timedOut;
  std::optional<std::string> socket = cli.daemonSocket();
  DaemonClient client =
      socket ? DaemonClient(*socket, "operator", std::nullopt) : DaemonClient::standard(environment);
  double delay = 0.25;
  while (true) {
    auto answer = env_.readCommand(client, arguments, deadline, [&stop] { return stop.stop_requested(); });
    if (answer.ok()) {
      if (*answer) return **answer;
      double remaining = deadline - env_.now();
      if (remaining <= 0) return timedOut;
      return overrunReads_->run(cli, arguments, environment, remaining, stop);
    }
    const auto* failure = answer.failure();
    if (!failure || failure->kind != DaemonClient::Failure::refused || failure->code != "NOT_READY" ||
        failure->message != "read adapters busy; retry later") {
      return {-1, answer.description()};
    }
    env_.pause(std::max(0.0, std::min(delay, deadline - env_.now())), stop);
    delay = std::min(delay * 2, 1.0);
    if (stop.stop_requested() || deadline <= env_.now()) return timedOut;
  }
}

// Queries.

std::vector<GPUDevice> DailyModel::gpuCollection() const {
  std::vector<GPUDevice> collection = statusState_->gpus_;
  for (const auto& state : settings_->nodeStates()) {
    if (state.state != "ok") continue;
    bool listed = std::any_of(statusState_->gpus_.begin(), statusState_->gpus_.end(),
                              [&](const GPUDevice& d) { return d.node == state.name; });
    if (!listed) collection.push_back(GPUDevice::nodePlaceholder(state));
  }
  return collection;
}

std::optional<std::string> DailyModel::selectedGPU() const {
  return selectedId(configsState_->selection_, pages::Selection::Kind::gpu);
}

std::optional<std::string> DailyModel::selectedImage() const {
  return selectedId(configsState_->selection_, pages::Selection::Kind::image);
}

std::optional<ModelRow> DailyModel::row(const std::optional<std::string>& model) const {
  return models_->row(model);
}

const ModelRow* DailyModel::findRow(const std::string& id) const { return models_->findRow(id); }

bool DailyModel::isLoading(const std::string& model) const {
  const ModelRow* r = findRow(model);
  if (r && r->metal)
    return statusState_->metalModel_ == model &&
           metalStateOf(statusState_->metalState_) == MetalState::loading;
  // The language-model lane's load may be an image engine's, named by the model the engine serves
  // or a file chosen for it: it is that engine's, asked by its id, and no language model's.
  if (!r && ImageChoice::fromId(model)) return radeonEngineLoad() == model;
  if (!statusState_->status_ || statusState_->status_->phase() != DailyPhase::loading || radeonEngineLoad())
    return false;
  std::optional<std::string> named = statusState_->status_->load && statusState_->status_->load->model
                                         ? statusState_->status_->load->model
                                         : statusState_->status_->model;
  return named == model;
}

bool DailyModel::isRunning(const std::string& model) const {
  if (const ModelRow* r = findRow(model); r && r->metal)
    return statusState_->metalModel_ == model && metalStateOf(statusState_->metalState_) == MetalState::ready;
  if (!statusState_->status_ || statusState_->status_->model != model) return false;
  DailyPhase phase = statusState_->status_->phase();
  return phase == DailyPhase::healthy || phase == DailyPhase::degraded;
}

std::optional<std::string> DailyModel::calibrationRefusal(const PlacementPlan& plan,
                                                          const ModelSettings& settings) const {
  CalibrationReservations reservations = statusState_->status_
                                             ? statusState_->status_->calibrationReservations
                                             : CalibrationReservations::unsupported();
  std::vector<std::string> devices;
  for (const auto& gpu : configGPUs(plan, settings)) devices.push_back(gpu.device_id);
  return reservations.loadRefusal(devices);
}

}  // namespace store
