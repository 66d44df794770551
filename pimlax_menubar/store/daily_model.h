#pragma once

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calibration/calibration_observation.h"
#include "calibration/calibration_result.h"
#include "catalog/external_api.h"
#include "catalog/model_engines.h"
#include "catalog/model_folder.h"
#include "catalog/model_row.h"
#include "clients/client_settings.h"
#include "comfy/comfy_status.h"
#include "configs/config_store.h"
#include "configs/configuration.h"
#include "embedded/daemon_process.h"
#include "image/comfy_queue.h"
#include "image/image_runs.h"
#include "image/image_status.h"
#include "image/image_tool.h"
#include "image/remote_comfy.h"
#include "image/torch_lane.h"
#include "loading/load_request.h"
#include "nodes/node_state.h"
#include "placement/gpu_device.h"
#include "placement/model_settings.h"
#include "placement/native_runtime_target.h"
#include "placement/placement_plan.h"
#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "status/daily_status.h"
#include "store/blocking_executor.h"
#include "store/overrun_reads.h"
#include "store/store_ports.h"

class QSettings;
class QTimer;

// The published properties, in declared order: name, setter suffix, type and
// initial value.
#define DAILY_MODEL_PUBLISHED(X)                                                   \
  X(nativeRuntime, NativeRuntime, std::optional<NativeRuntimeTarget>, {})          \
  X(status, Status, std::optional<DailyStatus>, {})                                \
  X(calibrationObservation, CalibrationObservation, CalibrationObservation,        \
    CalibrationObservation(CalibrationReservations::unknown()))                    \
  X(metalState, MetalState, std::string, "unknown")                                \
  X(metalModel, MetalModel, std::optional<std::string>, {})                        \
  X(metalAPI, MetalAPI, std::optional<std::string>, {})                            \
  X(statusError, StatusError, std::optional<std::string>, {})                      \
  X(serviceError, ServiceError, std::optional<std::string>, {})                    \
  X(command, Command, std::optional<std::string>, {})                              \
  X(output, Output, std::string, {})                                               \
  X(loadRequest, LoadRequest, std::optional<LoadRequest>, {})                      \
  X(rows, Rows, std::vector<ModelRow>, {})                                         \
  X(engines, Engines, store::DailyModel::EngineMap, {})                            \
  X(folders, Folders, std::vector<ModelFolder>, {})                                \
  X(folderError, FolderError, std::optional<std::string>, {})                      \
  X(externalAPIs, ExternalAPIs, std::vector<ExternalAPI>, {})                      \
  X(apiError, ApiError, std::optional<std::string>, {})                            \
  X(foldersError, FoldersError, std::optional<std::string>, {})                    \
  X(apisError, ApisError, std::optional<std::string>, {})                          \
  X(clients, Clients, std::optional<ClientSettings>, {})                           \
  X(portError, PortError, std::optional<std::string>, {})                          \
  X(savingPort, SavingPort, bool, false)                                           \
  X(comfy, Comfy, std::optional<ComfyStatus>, {})                                  \
  X(comfyMessage, ComfyMessage, std::optional<std::string>, {})                    \
  X(image, Image, std::optional<ImageStatus>, {})                                  \
  X(imageMessage, ImageMessage, std::optional<std::string>, {})                    \
  X(remoteComfyServers, RemoteComfyServers, std::vector<RemoteComfyServer>, {})    \
  X(remoteComfyError, RemoteComfyError, std::optional<std::string>, {})            \
  X(remoteComfyBusy, RemoteComfyBusy, bool, false)                                 \
  X(imageAction, ImageAction, std::optional<std::string>, {})                      \
  X(unregistered, Unregistered, store::DailyModel::UnregisteredFiles, {})          \
  X(selection, Selection, std::optional<std::string>, "◆dashboard")                \
  X(plans, Plans, store::DailyModel::PlanMap, {})                                  \
  X(planErrors, PlanErrors, store::DailyModel::TextMap, {})                        \
  X(drafts, Drafts, store::DailyModel::DraftMap, {})                               \
  X(calibrations, Calibrations, store::DailyModel::CalibrationMap, {})             \
  X(configCalibrations, ConfigCalibrations, store::DailyModel::CalibrationMap, {}) \
  X(configs, Configs, ConfigStore, {})                                             \
  X(configsError, ConfigsError, std::optional<std::string>, {})                    \
  X(configRefusals, ConfigRefusals, store::DailyModel::TextMap, {})                \
  X(loadFailures, LoadFailures, store::DailyModel::TextMap, {})                    \
  X(newConfigs, NewConfigs, store::DailyModel::TextMap, {})                        \
  X(showImages, ShowImages, bool, false)                                           \
  X(installingPackages, InstallingPackages, bool, false)                           \
  X(packageResult, PackageResult, std::optional<PipResult>, {})                    \
  X(packageError, PackageError, std::optional<std::string>, {})                    \
  X(comfyEnabled, ComfyEnabled, bool, true)                                        \
  X(gpus, Gpus, std::vector<GPUDevice>, {})                                        \
  X(gpuError, GpuError, std::optional<std::string>, {})                            \
  X(nodeStates, NodeStates, std::vector<NodeState>, {})                            \
  X(nodeError, NodeError, std::optional<std::string>, {})                          \
  X(ejectDeferred, EjectDeferred, bool, false)                                     \
  X(ejectRefusal, EjectRefusal, std::optional<std::string>, {})                    \
  X(renaming, Renaming, std::optional<std::string>, {})                            \
  X(recentConfigs, RecentConfigs, std::vector<std::string>, {})

// The stored properties nobody observes (plain values; the handles, the
// constant image home and the plan-read slots are declared by hand).
#define DAILY_MODEL_UNPUBLISHED(X)                                                                   \
  X(seenLoadRequest, SeenLoadRequest, std::optional<std::string>, {})                                \
  X(portReadbackFailed, PortReadbackFailed, bool, false)                                             \
  X(clientReadGeneration, ClientReadGeneration, std::int64_t, 0)                                     \
  X(unregisteredReadGeneration, UnregisteredReadGeneration, std::int64_t, 0)                         \
  X(unregisteredCLI, UnregisteredCLI, std::optional<DailyCLI>, {})                                   \
  X(configCalibrationSources, ConfigCalibrationSources, store::DailyModel::CalibrationSourceMap, {}) \
  X(nodeMutationError, NodeMutationError, std::optional<std::string>, {})                            \
  X(planning, Planning, std::set<std::string>, {})                                                   \
  X(inventoryGeneration, InventoryGeneration, std::int64_t, 0)                                       \
  X(configReadGeneration, ConfigReadGeneration, std::int64_t, 0)                                     \
  X(modelReadGeneration, ModelReadGeneration, std::int64_t, 0)                                       \
  X(loadingGPUs, LoadingGPUs, bool, false)                                                           \
  X(gpuRefreshPending, GpuRefreshPending, bool, false)                                               \
  X(gpuPlansPending, GpuPlansPending, bool, false)                                                   \
  X(cli, Cli, std::optional<DailyCLI>, {})                                                           \
  X(legacyRebindAttemptGeneration, LegacyRebindAttemptGeneration, std::optional<std::int64_t>, {})   \
  X(legacyRebindInFlight, LegacyRebindInFlight, bool, false)                                         \
  X(statusRevision, StatusRevision, std::int64_t, 0)                                                 \
  X(switchingHome, SwitchingHome, bool, false)                                                       \
  X(refreshing, Refreshing, bool, false)                                                             \
  X(observationGeneration, ObservationGeneration, std::int64_t, 0)                                   \
  X(statusGeneration, StatusGeneration, std::optional<std::int64_t>, {})                             \
  X(ticks, Ticks, std::int64_t, 0)                                                                   \
  X(imageLoading, ImageLoading, bool, false)                                                         \
  X(imageReading, ImageReading, std::optional<ImageStatus>, {})                                      \
  X(homeUnreadable, HomeUnreadable, bool, false)                                                     \
  X(draftBases, DraftBases, store::DailyModel::BaseMap, {})                                          \
  X(homeStamps, HomeStamps, std::vector<std::string>, {})                                            \
  X(configsStamp, ConfigsStamp, std::string, {})

namespace store {

// The application's one observable store. Every property lives on the main
// thread; blocking work runs on the store's own executor and comes back
// through queued calls.
class DailyModel : public QObject {
  Q_OBJECT

 public:
  // Where a configuration's calibration result was read.
  struct CalibrationSource {
    Configuration config;
    std::optional<DailyCLI> cli;
    std::int64_t generation = 0;
    friend bool operator==(const CalibrationSource&, const CalibrationSource&) = default;
  };

  // Stable Diffusion files not yet registered, or why they could not be listed.
  struct UnregisteredFiles {
    std::optional<std::vector<UnregisteredFile>> files;
    std::optional<std::string> message;
    friend bool operator==(const UnregisteredFiles&, const UnregisteredFiles&) = default;
  };

  using EngineMap = std::map<std::string, ModelEngines>;
  using PlanMap = std::map<std::string, PlacementPlan>;
  using TextMap = std::map<std::string, std::string>;
  using DraftMap = std::map<std::string, ModelSettings>;
  using CalibrationMap = std::map<std::string, Calibration>;
  using CalibrationSourceMap = std::map<std::string, CalibrationSource>;
  // The saved form each configuration draft was started from (none: it was not saved then).
  using BaseMap = std::map<std::string, std::optional<Configuration>>;

  // A configuration changed in its file since its draft was started: what the page tells.
  struct ConfigConflict {
    std::string text;
    std::vector<std::string> lines;  // each changed value: "key: then → now"
    bool deleted = false;
    friend bool operator==(const ConfigConflict&, const ConfigConflict&) = default;
  };

  // One bit per published property.
  enum class Property : int {
#define DAILY_MODEL_ENUM(name, Name, Type, init) name,
    DAILY_MODEL_PUBLISHED(DAILY_MODEL_ENUM)
#undef DAILY_MODEL_ENUM
  };

  static constexpr int propertyCount = 0
#define DAILY_MODEL_COUNT(name, Name, Type, init) +1
      DAILY_MODEL_PUBLISHED(DAILY_MODEL_COUNT)
#undef DAILY_MODEL_COUNT
      ;

  // The published properties changed since the last signal.
  class Changes {
   public:
    bool contains(Property p) const { return (bits_ >> static_cast<int>(p)) & 1u; }
    // Whether any of the properties changed: a view skips its work when none it reads did.
    bool any(std::initializer_list<Property> properties) const {
      for (Property p : properties)
        if (contains(p)) return true;
      return false;
    }
    // Whether every changed property is one of these.
    bool only(std::initializer_list<Property> properties) const {
      std::uint64_t mask = 0;
      for (Property p : properties) mask |= std::uint64_t{1} << static_cast<int>(p);
      return (bits_ & ~mask) == 0;
    }
    void insert(Property p) { bits_ |= std::uint64_t{1} << static_cast<int>(p); }
    bool empty() const { return bits_ == 0; }
    std::uint64_t bits() const { return bits_; }
    friend bool operator==(const Changes&, const Changes&) = default;

   private:
    std::uint64_t bits_ = 0;
  };
  static_assert(propertyCount <= 64, "Changes holds one bit per published property: 64 at most");

  // What the store is given by its owner.
  struct Dependencies {
    QSettings* settings = nullptr;              // user defaults (required)
    std::optional<std::string> resources;       // resources folder, for info.json and the embedded runtime
    StoreUi* ui = nullptr;                      // platform hooks; none means nothing is asked
    GPUObserverFactory gpuObserverFactory;      // none: no observer, no message
    MetalWorkingSetSource metalWorkingSetSize;  // none: no Metal device
    int tickIntervalMs = 1000;                  // 0: no timer (ticks only through tick())
    std::chrono::milliseconds executorIdleLimit = std::chrono::seconds(30);
    // How long the first status may hold up the GPU list, the catalogue, ComfyUI and image reads at
    // start-up: as long as the timer would before its first refresh.
    std::chrono::milliseconds firstReadsWait = std::chrono::seconds(5);
    std::optional<Environment> environment;  // none: this process's environment
    // Called at each change of a published property, in the order of the
    // changes and before its observer runs (recorders, the bench's trace).
    std::function<void(const DailyModel&, Property)> changeHook;
    // Set only by tests and the page harness: each action is handed here,
    // by the name and the argument list the store bench's `call` takes,
    // instead of being carried out (a deadline as whole seconds from now).
    std::function<void(const std::string& name, const nlohmann::json& arguments)> actionHook;
    // With the hook: a recorded action's completion runs at once, as after
    // success (the page harness's --complete); no state changes.
    bool completeRecorded = false;
  };

  // init(observing:imageHome:)
  DailyModel(Dependencies dependencies, bool observing, std::optional<std::string> imageHome = std::nullopt,
             QObject* parent = nullptr);
  ~DailyModel() override;

  // Getters and setters of the published properties. A setter compares with
  // the old value, runs the property's observer and marks the change.
#define DAILY_MODEL_ACCESSORS(name, Name, Type, init) \
  const Type& name() const { return name##_; }        \
  void set##Name(Type value);
  DAILY_MODEL_PUBLISHED(DAILY_MODEL_ACCESSORS)
  DAILY_MODEL_UNPUBLISHED(DAILY_MODEL_ACCESSORS)
#undef DAILY_MODEL_ACCESSORS

  const std::string& imageHome() const { return imageHome_; }
  bool hasGPUConnections() const { return gpuConnections_ != nullptr; }
  bool hasTimer() const { return timer_ != nullptr; }
  const std::optional<DaemonProcess>& embeddedDaemon() const { return embeddedDaemon_; }

  // The application's environment (a copy of the process's, with the daily
  // home this store switched to).
  const Environment& environment() const { return environment_; }
  const std::optional<std::string>& resources() const { return dependencies_.resources; }
  QSettings& settings() const { return *dependencies_.settings; }
  BlockingExecutor& executor() { return executor_; }
  // Background jobs whose results have not come back yet.
  int jobsInFlight() const { return jobsInFlight_; }
  // Read runs that outlived their deadline and have not ended yet.
  std::size_t overrunReads() const { return overrunReads_->waiting(); }
  // Whether the first reads have yet to reach the GPU list, the catalogue and ComfyUI, which the
  // store reads itself right after the first status.
  bool firstStatusPending() const { return firstReads_ == FirstReads::status; }
  bool changePending() const { return !pending_.empty(); }

  // Derived.
  bool radeonOwnedByImage() const;
  // The image tool's reading with the language-model lane the service reports: the tool tells only
  // the image lanes, and reads "idle" while a language model holds the Radeon.
  std::optional<ImageStatus> withLanguageModelLane(std::optional<ImageStatus> reading) const;
  bool canStart() const;
  bool canStop() const;
  // The service, through which every start and stop goes, does not answer (a native runtime's
  // controller is asked on its own).
  bool serviceSilent() const;
  // Runs `action`, a Load or an Eject the user chose in a menu whose item reads `title`. A menu shows
  // nothing of its own, so the refusal or failure the action ends with is told once, in an alert.
  void fromMenu(const std::string& title, const std::function<void()>& action);
  // Whether the owner of the side a model would load on lets a load through
  // now: the Metal server's state, or a change of controller, or the
  // service's own start and stop gates.
  bool canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                    const std::optional<std::string>& reloadingMetalModel) const;
  // Why a calibration cannot start now (looked-up text), or none.
  std::optional<std::string> calibrationStartRefusal() const;
  // Model actions: lookups, load, eject and the eject menu, save, adopt,
  // measure and engines.
  // One item of the eject menu. `eject` holds the store weakly and what it
  // was made for, so an item of an older menu never acts on a newer list.
  struct Ejectable {
    std::string title;
    bool enabled = false;
    std::function<void()> eject;
  };
  std::vector<ModelRow> registered() const;
  bool isConnected(const std::string& deviceID) const;
  bool ownsModel(const std::string& model) const;
  void load(const std::string& model);
  void eject(const std::optional<std::string>& model);
  bool canDeferEject() const;
  void deferEject();
  bool canEjectRadeon() const;
  void ejectRadeon();
  std::vector<Ejectable> ejectables();
  void save(const std::string& model, bool load);
  void adopt(const std::string& model, const std::string& profile);
  void measure(const std::string& model);
  void setEngine(const std::string& model, const std::string& engine);
  void loadEngines();
  // The external-GPU half of a load: the stop-first decision, the new
  // target, then "stop", the settings step when given, and "serve".
  void serveOnExternalSide(const PlacementPlan& plan, const std::string& model,
                           std::optional<NativeRuntimeTarget> target,
                           std::optional<std::vector<std::string>> settingsStep);
  std::string symbol() const;
  std::string title() const;

  static const std::string& home();
  static std::string suggestedHome();

  // Start-up, timer and refresh.
  // Finds the runner; preparing the runtime inside the application runs on
  // the executor, so `then` may come later.
  void locate(std::function<void()> then = {});
  bool locating() const { return locating_; }
  bool watchingHome() const { return watchingHome_; }
  void tick();
  bool relocateIfChanged();
  void checkLoadRequest();
  // Stats the daily home's list files the application shows; a file whose stamp moved since the
  // last look is read again (another writer changed it).
  void watchHomeFiles();
  void refresh(double timeout);
  bool acceptsStatusObservation(const std::optional<NativeRuntimeTarget>& target,
                                std::int64_t generation) const;
  // `unreachable`, when given, gets the failure's text when the service does not answer at all.
  static CalibrationObservation readCalibrationObservation(const DailyCLI& cli, double deadline,
                                                           const Environment& environment,
                                                           const std::stop_token& stop = {},
                                                           std::optional<std::string>* unreachable = nullptr);
  void initMetalHome(const std::string& home, const std::string& bundle,
                     std::function<void(std::optional<std::string>)> done);

  // Client settings reads.
  // `reads`, when given, keeps a run from starting while an earlier one overran.
  static CommandResult readClients(const DailyCLI& cli, const std::optional<NativeRuntimeTarget>& target,
                                   double deadline, const Environment& environment,
                                   const std::stop_token& stop = {}, OverrunReads* reads = nullptr);
  bool acceptsClientObservation(const std::optional<NativeRuntimeTarget>& target,
                                std::int64_t generation) const;
  void publishClients(const CommandResult& result, bool preserveOnFailure);

  // Action dispatch. `perform` blocks its (background) caller and touches
  // no store state.
  static CommandResult perform(const DailyCLI& cli, const std::vector<std::string>& arguments,
                               const std::optional<NativeRuntimeTarget>& native,
                               double controllerStartupTimeout, const Environment& environment,
                               const std::stop_token& stop = {});
  void runSequence(std::vector<std::vector<std::string>> steps, std::optional<NativeRuntimeTarget> native,
                   std::optional<std::string> rereadPlan = std::nullopt, std::function<void()> then = {});
  void runDaemon(std::string title, std::vector<std::pair<std::string, nlohmann::json>> steps,
                 std::function<void(bool)> then = {});

  // Loaders and queries of the store's other parts.
  void loadGPUs(bool reloadPlans, double timeout);
  // Drops every plan and asks at once again for those that were held, failed or are shown (a
  // selected configuration's, those of the native runtime's devices), each model once: the plans
  // read before no longer hold (another language, another set of GPUs).
  void readPlansAgain();
  void reloadModels(bool refreshInventory, double timeout);
  void loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                std::function<void()> then = {});
  void loadImage(double timeout);
  void loadComfy(std::vector<std::string> servers, double timeout);
  void reconcileNativeSelection(bool legacyOwnerFree);
  bool configOnline(const std::string& name) const;
  bool configRunning(const std::string& name) const;
  // The name the running configuration has now: the saved one its id names (a rename keeps the id),
  // else the name the status gives.
  std::optional<std::string> loadedConfigName() const;
  // A new unsaved configuration of `model`, on `gpu` alone when given, with
  // its page opened.
  void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu);
  // Loading a configuration, configuration edits and configuration calibration.
  // Loads a named configuration: on the default service, or on the native
  // runtime its placement belongs to, saving it first when its saved form is
  // missing or out of date. `rebind` stores the current HTTP profile again.
  void loadConfig(const std::string& name, bool rebind);
  void duplicateConfig(const std::string& name);
  // Unsaved configurations only; renaming is local.
  void renameNew(const std::string& oldName, const std::string& newName, std::function<void()> then = {});
  // The service op that saves the configuration as its draft stands; none
  // without a model, plan or draft.
  std::optional<std::pair<std::string, nlohmann::json>> saveOp(const std::string& name) const;
  // "settings.set" on the saved configurations; `extra` is added last and
  // replaces any of the three base keys.
  static std::pair<std::string, nlohmann::json> configOp(
      const std::string& action, const std::string& name,
      const nlohmann::json& extra = nlohmann::json::object());
  void saveConfig(const std::string& name, std::function<void()> then = {});
  void setDefaultConfig(const std::string& name);
  void renameConfig(const std::string& oldName, const std::string& newName, std::function<void()> then = {});
  void deleteConfig(const std::string& name);
  // Removes every local trace of a configuration.
  void forgetConfig(const std::string& name);
  std::optional<CalibrationSource> calibrationSource(const std::string& name) const;
  void loadConfigCalibration(const std::string& name);
  // The configuration's calibration result as the page tells it: a read that failed while the
  // configurations file cannot be read says that file's reason.
  std::optional<Calibration> configCalibration(const std::string& name) const;
  std::optional<std::string> configMeasureRefusal(const std::string& name) const;
  void measureConfig(const std::string& name);
  void adoptConfig(const std::string& name, const Calibration::Pick& pick);

  // Model list, plans and GPUs; the configuration read side; native re-selection.
  // Any thread: blocks on the plan-read slots and the service, touches no other state.
  CommandResult readPlanCommand(const DailyCLI& cli, const std::vector<std::string>& arguments,
                                double deadline, const Environment& environment,
                                const std::stop_token& stop = {});
  std::vector<GPUDevice> gpuCollection() const;
  std::optional<std::string> selectedGPU() const;
  std::optional<std::string> selectedImage() const;
  std::optional<ModelRow> row(const std::optional<std::string>& model) const;
  // The first row of that id, or none; valid until the rows change. Found through an index made
  // once per set of rows: pages ask for each of a thousand rows on every change.
  const ModelRow* findRow(const std::string& id) const;
  bool isLoading(const std::string& model) const;
  bool isRunning(const std::string& model) const;
  std::optional<std::string> calibrationRefusal(const PlacementPlan& plan,
                                                const ModelSettings& settings) const;
  std::optional<std::string> configModel(const std::string& name) const;
  std::optional<PlacementPlan> plan(const std::string& config) const;  // plan(forConfig:)
  std::optional<ModelSettings> configDraft(const std::string& name) const;
  bool configChanged(const std::string& name) const;
  std::vector<std::string> configOrder() const;
  std::vector<std::string> recentOrDefault() const;
  void noteUsed(const std::string& name);
  std::optional<std::string> configLoadRefusal(const std::string& name) const;
  // `then` runs once the read ended, whatever its outcome.
  void loadConfigs(double timeout, std::function<void()> then = {});
  // The model folders and the external APIs.
  void loadLists(double timeout);
  // The two lists' reads, decoded off the interface thread: a list, or why the tool refused it;
  // neither for a read that did not run to its end.
  struct ListsReading {
    std::optional<std::vector<ModelFolder>> folders;
    std::optional<std::string> foldersError;
    std::optional<std::vector<ExternalAPI>> apis;
    std::optional<std::string> apisError;
  };
  static ListsReading decodeLists(const CommandResult& folders, const CommandResult& apis);
  void publishLists(ListsReading reading);
  // Set when the configuration's file changed since its draft was started: a save would overwrite
  // what another writer saved.
  std::optional<ConfigConflict> configConflict(const std::string& name) const;
  // Whether the configurations file is still the one last read (a stat, on the calling thread).
  bool configsAsRead() const;
  // Drops the draft built on an older state, so that the page shows the file's values.
  void takeCurrentConfig(const std::string& name);
  void observeLegacySelection(const NativeRuntimeTarget& target, double timeout);
  bool acceptsLegacySelectionObservation(const NativeRuntimeTarget& target, std::int64_t generation,
                                         std::int64_t revision) const;
  void loadSelectedNativePlans();
  static std::vector<std::vector<std::string>> connectionIDs(const std::vector<GPUDevice>& gpus);

  // Queries on published state that several parts share.
  // The configuration name the selection shows ("◆config:<name>").
  std::optional<std::string> selectedConfig() const;
  // A configuration's selection token, which is also its draft's key.
  static std::string configKey(const std::string& name);
  // True when `configs` holds an image-generation configuration of that name.
  bool isComfy(const std::string& name) const;

  // Image engines and image-tool actions, settings mutations and the URL
  // scheme, ComfyUI status and remote ComfyUI servers.
  using ServiceStep = std::pair<std::string, nlohmann::json>;
  // "--lang" and the word of the language shown now.
  static std::vector<std::string> imageLang();
  // The environment of every image-tool run: the store's own as it was at
  // construction, without PIMLAX_DAILY_HOME.
  const Environment& imageEnvironment() const { return imageEnvironment_; }
  std::optional<DailyCLI> imageTool() const;
  void imageCommand(std::string title, std::vector<std::string> arguments);
  void runImage(std::string title, std::vector<ServiceStep> steps, std::function<void(bool)> then = {});
  // Blocks its (background) caller until the tool reports "idle" (true), a
  // read fails or the time is up (false).
  static bool waitIdle(const std::optional<DailyCLI>& tool, double timeout,
                       const std::vector<std::string>& lang, const Environment& environment,
                       const std::stop_token& stop = {});
  bool engineRunning(const std::string& id) const;
  std::optional<std::string> engineRefusal(const std::string& id) const;
  bool canLoadEngine(const std::string& id) const;
  static std::string engineTitle(const std::string& id);
  void loadEngine(const std::string& id);
  void switchEngine(ImageChoice choice);
  void ejectEngine(const std::string& id);
  void stopImage();
  void afterQueues(const std::string& action, std::function<void()> then);
  bool confirm(const std::string& message, const std::string& informative);
  void chooseSD(nlohmann::json choice, bool restart);
  void registerSD(const std::string& type, const std::string& path);
  void loadUnregistered(double timeout);
  void folder(std::vector<std::string> options);
  void addFolder();
  void externalAPI(std::vector<std::string> options);
  void node(std::vector<std::string> options);
  void setPort(std::int64_t port, double timeout);
  void installRecommendedPackages();
  std::optional<AgentSettingsRecommendation> agentSettings() const;
  void open(const QUrl& url);
  std::optional<DailyCLI> remoteComfyTool() const;
  void loadRemoteComfy();
  void addRemoteComfy(const std::string& id, const std::string& url, const std::string& name,
                      const std::string& authEnv);
  void runRemoteComfyMutation(DailyCLI tool, std::vector<std::string> args);
  // Test seams: the queue probe (ports in, first busy port out) and the
  // limit of the idle wait between a stop and the next step.
  void setComfyBusyCheck(ComfyBusyCheck check) { comfyBusyCheck_ = std::move(check); }
  void setIdleWaitLimit(double seconds) { idleWaitLimit_ = seconds; }
  // The limit of a "metal start" or "metal stop" run.
  void setMetalRunLimit(double seconds) { metalRunLimit_ = seconds; }

 signals:
  void changed(DailyModel::Changes changes);

 private:
  template <class T>
  void publish(Property property, T& field, T value);
  template <class T>
  void store(T& field, T value);
  void mark(Property property);
  void assertMainThread() const;
  // True when the action went to the action hook instead of being carried out.
  bool recorded(const char* name, nlohmann::json arguments) const {
    if (!dependencies_.actionHook) return false;
    dependencies_.actionHook(name, arguments);
    return true;
  }
  // `recorded`, then the completion at once when the recorder completes actions.
  bool recorded(const char* name, nlohmann::json arguments, const std::function<void()>& then) const {
    if (!recorded(name, std::move(arguments))) return false;
    if (dependencies_.completeRecorded && then) then();
    return true;
  }
  // A time-out among the hook's arguments: whole seconds as an integer.
  static nlohmann::json seconds(double value) {
    return value == std::floor(value) ? nlohmann::json(std::int64_t(value)) : nlohmann::json(value);
  }

  void observeNativeRuntime(const std::optional<NativeRuntimeTarget>& old);
  void observeStatus(const std::optional<DailyStatus>& old);
  void observeStatusError(const std::optional<std::string>& old);
  void observeServiceError(const std::optional<std::string>& old);
  // Refuses an action that goes through the service while it does not answer: the refusal is shown
  // where such an action reports (`where`) and told when the action came from a menu; it goes
  // once the service answers again.
  bool refusedWhileSilent(Property where);
  void observeBusyText(const std::optional<std::string>& old, const std::optional<std::string>& now);
  void observeDrafts();

  // Runs `work` on the executor and `done` with its result on the main
  // thread, in the order the results are posted.
  template <class Work, class Done>
  void background(Work work, Done done);
  // An unsaved configuration is saved now: its entry and its draft go.
  void dropUnsaved(const std::string& name);
  // A configuration's draft follows it to its new name (replacing any there).
  void moveDraft(const std::string& oldName, const std::string& newName);
  // Publishes the recent configurations and keeps them in the user defaults.
  void keepRecents(std::vector<std::string> recent);
  // Runs `count` steps in order on the executor: `step(i, stop)` gives a
  // step's result and log entry; the log so far is published after each
  // step, the first failure ends the list, and `finish(log, last)` runs on
  // the main thread with the last step's result (code 0 when all passed).
  template <class Step>
  void runSteps(std::size_t count, Step step,
                std::function<void(const std::string&, const CommandResult&)> finish);

  void startUp(bool observing);
  std::string locateFailureText(const DailyError& error) const;
  void finishLocate(const std::optional<std::string>& python, std::optional<std::string> startupMessage,
                    std::function<void()> then);
  void continueStartUp();
  // The first reads after start-up, in turn: see continueStartUp.
  enum class FirstReads { none, status, catalogue, done };
  FirstReads firstReads_ = FirstReads::none;
  void startFirstReads();
  struct RefreshReading;
  // What a refresh's result publishes: all of it, or (the first refresh, which hands its status
  // over before it reads the rest) the status with the calibration reservations, then the rest.
  enum class RefreshPart { whole, status, rest };
  void publishRefresh(const RefreshReading& reading, RefreshPart part);
  void recordMetalBudget();
  std::optional<std::string> pythonOverride() const;

  Dependencies dependencies_;
  Environment environment_;
  // Never replaced: background jobs use it without the main thread.
  const std::shared_ptr<OverrunReads> overrunReads_ = std::make_shared<OverrunReads>();
  BlockingExecutor executor_;
  Changes pending_;
  int jobsInFlight_ = 0;
  bool locating_ = false;
  // PIMLAX_DAILY_HOME in environment_ is the stored home, not one the process was started with.
  bool homeFromSettings_ = false;
  // Completions of locate() calls made while one ran: that one runs again
  // when it ends, then these.
  std::optional<std::vector<std::function<void()>>> locateAgain_;
  // Completions of plan reads asked for while the model's read was in flight.
  std::map<std::string, std::vector<std::function<void()>>> planWaiters_;
  // Configuration Loads waiting for their model's plan (model id to configuration name).
  std::map<std::string, std::string> loadsAwaitingPlan_;
  void failedLoadPlan(const std::string& model, const std::optional<std::string>& why);
  // A Load that passed makes its configuration the most recent one and forgets an earlier failure;
  // one that failed marks nothing used and is told on its card and page.
  void noteLoadOutcome(const std::string& name, bool passed, const std::string& log);
  bool readingLoadRequest_ = false;
  bool watchingHome_ = false;
  // The menu action whose direct part runs now (its item's title), and what that part wrote in the
  // output: a refusal.
  std::optional<std::string> menuAction_;
  std::optional<std::string> menuRefusal_;
  // The refusal the silent service caused, shown until the service answers.
  std::optional<std::string> silentRefusal_;
  // The message a failed image-status read wrote, taken back by the next read that succeeds.
  std::optional<std::string> imageReadFailure_;
  // Configuration Loads chosen in a menu that wait for their model's plan (name to the item's title).
  std::map<std::string, std::string> menuLoadsAwaitingPlan_;
  void tellFailure(const std::string& title, const std::string& text);

#define DAILY_MODEL_FIELD(name, Name, Type, init) Type name##_ = init;
  DAILY_MODEL_PUBLISHED(DAILY_MODEL_FIELD)
  DAILY_MODEL_UNPUBLISHED(DAILY_MODEL_FIELD)
#undef DAILY_MODEL_FIELD

  // `findRow`'s index of `rows_` by id; dropped whenever the rows are set.
  mutable std::optional<std::unordered_map<std::string, std::size_t>> rowIndex_;
  // `configOrder`'s sort of every configuration name, kept with the names it was made from (saved,
  // then unsaved, as the maps list them): a menu fill would otherwise compose and sort them all.
  mutable std::vector<std::string> sortedNamesFrom_;
  mutable std::vector<std::string> sortedNames_;
  const std::vector<std::string>& sortedConfigNames() const;

  QTimer* timer_ = nullptr;
  std::unique_ptr<GPUConnectionObserver> gpuConnections_;
  std::optional<DaemonProcess> embeddedDaemon_;
  std::optional<QMetaObject::Connection> terminationObserver_;
  std::string imageHome_;
  std::counting_semaphore<2> planReadSlots_{2};

  // Image, settings and ComfyUI.
  Environment remoteComfyEnv(const DailyCLI& tool) const;
  void mutateSettings(std::string word, std::vector<std::string> options,
                      std::function<void(const CommandResult&)> publish);
  void observeComfyEnabled();
  Environment imageEnvironment_ = image_tool::localEnvironment(environment_);
  ComfyBusyCheck comfyBusyCheck_ = [this](const std::vector<int>& ports) {
    return comfyBusyQueue(ports, comfyQueueDeadline, executor_.token());
  };
  double idleWaitLimit_ = image_tool::idleWaitTimeout;
  double metalRunLimit_ = image_tool::metalTimeout;
};

}  // namespace store

Q_DECLARE_METATYPE(store::DailyModel::Changes)
