#pragma once

#include <QMetaType>
#include <QObject>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "calibration/calibration_result.h"
#include "embedded/daemon_process.h"
#include "image/comfy_queue.h"
#include "pages/selection.h"
#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "store/blocking_executor.h"
#include "store/configs_store.h"
#include "store/overrun_reads.h"
#include "store/status_store.h"
#include "store/store_changes.h"
#include "store/store_dependencies.h"
#include "store/store_ports.h"
#include "store/store_types.h"

class QSettings;
class QTimer;
class QUrl;
class ConfigReadMemo;
class DailyError;
class ImageChoice;
struct AgentSettingsRecommendation;

namespace store {

class StatusState;
class ConfigsState;
class ImageModel;
class AgentsModel;
class SettingsModel;
class ShellModel;
class ModelsModel;
class StoreEnv;
class StoreTestAccess;

// The application's one observable store. Every property lives on the main
// thread; blocking work runs on the store's own executor and comes back
// through queued calls.
class DailyModel : public QObject, public ConfigsStore, public StatusStore {
  Q_OBJECT

 public:
  using CalibrationSource = store::CalibrationSource;
  using UnregisteredFiles = store::UnregisteredFiles;
  using ConfigConflict = store::ConfigConflict;
  using ListsReading = store::ListsReading;
  using EngineMap = store::EngineMap;
  using PlanMap = store::PlanMap;
  using TextMap = store::TextMap;
  using DraftMap = store::DraftMap;
  using CalibrationMap = store::CalibrationMap;
  using CalibrationSourceMap = store::CalibrationSourceMap;
  using BaseMap = store::BaseMap;
  using Property = store::Property;
  using Changes = store::Changes;
  static constexpr int propertyCount = store::propertyCount;

  // What the store is given by its owner (store/store_dependencies.h).
  using Dependencies = store::StoreDependencies;

  DailyModel(Dependencies dependencies, bool observing, std::optional<std::string> imageHome = std::nullopt,
             QObject* parent = nullptr);
  ~DailyModel() override;

  // Getters, by concern, and the setters that are the user's own actions (what is shown, what is
  // being renamed, a configuration's draft, a load request dismissed); the others are private.
  // A setter of a published property compares with the old value, runs the property's observer
  // and marks the change.
  // The service's status, the GPUs and the runs the store starts (types: store/status_state.h).
  const std::optional<NativeRuntimeTarget>& nativeRuntime() const override;
  const std::optional<DailyStatus>& status() const override;
  const CalibrationObservation& calibrationObservation() const override;
  const std::string& metalState() const override;
  const std::optional<std::string>& metalModel() const override;
  const std::optional<std::string>& metalAPI() const override;
  const std::optional<std::string>& statusError() const override;
  const std::optional<std::string>& serviceError() const override;
  const std::optional<std::string>& command() const override;
  const std::string& output() const override;
  const std::optional<LoadRequest>& loadRequest() const;
  const std::vector<GPUDevice>& gpus() const override;
  const std::optional<std::string>& gpuError() const override;
  const bool& ejectDeferred() const override;
  const std::optional<std::string>& ejectRefusal() const override;
  const std::optional<std::string>& seenLoadRequest() const;
  std::int64_t inventoryGeneration() const;
  const bool& loadingGPUs() const;
  const bool& gpuRefreshPending() const;
  const bool& gpuPlansPending() const;
  const std::optional<DailyCLI>& cli() const override;
  std::optional<std::int64_t> legacyRebindAttemptGeneration() const;
  const bool& legacyRebindInFlight() const;
  const std::int64_t& statusRevision() const;
  const bool& switchingHome() const;
  const bool& refreshing() const;
  std::int64_t observationGeneration() const override;
  std::optional<std::int64_t> statusGeneration() const override;
  const std::int64_t& ticks() const;
  const bool& homeUnreadable() const;
  const std::vector<std::string>& homeStamps() const;
  void setLoadRequest(std::optional<LoadRequest> value);

  // The model list, its engines, plans and calibrations (types: store/models_state.h), kept by
  // their own object: the store's reads and actions write it, the fixtures reach it.
  ModelsModel& modelsModel() { return *models_; }
  const ModelsModel& modelsModel() const { return *models_; }
  const std::vector<ModelRow>& rows() const override;
  const EngineMap& engines() const;
  const PlanMap& plans() const override;
  const TextMap& planErrors() const override;
  const CalibrationMap& calibrations() const;
  const std::set<std::string>& planning() const;
  std::int64_t modelReadGeneration() const;

  // The configurations, their drafts and calibrations, and the selection (types: store/configs_state.h).
  const std::optional<pages::Selection>& selection() const override;
  const DraftMap& drafts() const override;
  const CalibrationMap& configCalibrations() const;
  const ConfigStore& configs() const override;
  const std::optional<std::string>& configsError() const override;
  const TextMap& configRefusals() const override;
  const TextMap& configOutcomes() const override;
  const TextMap& loadFailures() const override;
  const TextMap& newConfigs() const override;
  const std::optional<std::string>& renaming() const override;
  const std::vector<std::string>& recentConfigs() const;
  const CalibrationSourceMap& configCalibrationSources() const;
  std::int64_t configReadGeneration() const;
  const BaseMap& draftBases() const;
  const std::string& configsStamp() const;
  void setSelection(std::optional<pages::Selection> value) override;
  void setDrafts(DraftMap value);
  void setRenaming(std::optional<std::string> value) override;

  // Image generation: the image tool, ComfyUI and its servers, Stable Diffusion files and packages (types:
  // store/image_state.h), kept by their own object: the part the image screens hold, what the
  // other parts read of it, and the fixtures' getters.
  ImageModel& imageModel() { return *image_; }
  const ImageModel& imageModel() const { return *image_; }
  const std::optional<ComfyStatus>& comfy() const override;
  const std::optional<std::string>& comfyMessage() const;
  const std::optional<ImageStatus>& image() const override;
  const std::optional<std::string>& imageMessage() const;
  const std::vector<RemoteComfyServer>& remoteComfyServers() const;
  const std::optional<std::string>& remoteComfyError() const;
  const bool& remoteComfyBusy() const;
  const std::optional<std::string>& imageAction() const override;
  const UnregisteredFiles& unregistered() const;
  const bool& installingPackages() const;
  const std::optional<PipResult>& packageResult() const;
  const std::optional<std::string>& packageError() const;
  std::int64_t unregisteredReadGeneration() const;
  const std::optional<DailyCLI>& unregisteredCLI() const;
  const bool& imageLoading() const;
  const std::optional<ImageStatus>& imageReading() const;

  // The agents' client settings and their port (types: store/agents_state.h), kept by their own
  // object: the part the agent screens hold, the settings the models' part reads, and the
  // fixtures' getters.
  AgentsModel& agents() { return *agents_; }
  const AgentsModel& agents() const { return *agents_; }
  const std::optional<ClientSettings>& clients() const;
  const std::optional<std::string>& portError() const;
  const bool& savingPort() const;
  const bool& portReadbackFailed() const;

  // The settings lists: model folders, external APIs and network nodes, and the switches (types:
  // store/settings_state.h), kept by their own object: the part the settings' panes hold, what the
  // other parts read of it, and the fixtures' getters.
  SettingsModel& settingsModel() { return *settings_; }
  const SettingsModel& settingsModel() const { return *settings_; }
  const std::vector<ModelFolder>& folders() const override;
  const std::optional<std::string>& folderAddError() const;
  const std::vector<ExternalAPI>& externalAPIs() const;
  const std::optional<std::string>& apiError() const;
  const std::optional<std::string>& folderListError() const;
  const std::optional<std::string>& apisError() const;
  const bool& showImages() const;
  const bool& comfyEnabled() const override;
  const std::vector<NodeState>& nodeStates() const override;
  const std::optional<std::string>& nodeError() const;
  const std::optional<std::string>& nodeMutationError() const;
  void setShowImages(bool value) override;
  void setComfyEnabled(bool value);

  // The tray's title and symbol, the Eject menu, the menus' refusals and the set-up of a new daily
  // home, kept by their own object: the part the main window's commands, its toolbar and the
  // first-run set-up hold.
  ShellModel& shell() { return *shell_; }
  const ShellModel& shell() const { return *shell_; }

  const std::string& imageHome() const { return imageHome_; }
  bool hasGPUConnections() const { return gpuConnections_ != nullptr; }
  bool hasTimer() const { return timer_ != nullptr; }
  const std::optional<DaemonProcess>& embeddedDaemon() const { return embeddedDaemon_; }

  // The application's environment (a copy of the process's, with the daily
  // home this store switched to).
  const Environment& environment() const { return environment_; }
  const std::optional<std::string>& resources() const { return dependencies_.resources; }
  QSettings& settings() const override { return *dependencies_.settings; }
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) override;
  QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) override;
  BlockingExecutor& executor() { return executor_; }
  // Background jobs whose results have not come back yet.
  int jobsInFlight() const { return jobsInFlight_; }
  // Read runs that outlived their deadline and have not ended yet.
  std::size_t overrunReads() const { return overrunReads_->waiting(); }
  // Whether the first reads have yet to reach the GPU list, the catalogue and ComfyUI, which the
  // store reads itself right after the first status.
  bool firstStatusPending() const override { return firstReads_ == FirstReads::status; }
  bool changePending() const { return !pending_.empty(); }

  // Derived.
  bool radeonOwnedByImage() const override;
  // The image tool's reading with the language-model lane the service reports: the tool tells only
  // the image lanes, and reads "idle" while a language model holds the Radeon.
  std::optional<ImageStatus> withLanguageModelLane(std::optional<ImageStatus> reading) const;
  // The image engine (its id) whose load the language-model lane's status reports by the model the
  // engine serves.
  std::optional<std::string> radeonEngineLoad() const;
  std::string radeonStatusTitle() const override;
  bool canStart() const override;
  bool canStop() const override;
  // The service, through which every start and stop goes, does not answer (a native runtime's
  // controller is asked on its own).
  bool serviceSilent() const override;
  // Whether the owner of the side a model would load on lets a load through
  // now: the Metal server's state, or a change of controller, or the
  // service's own start and stop gates.
  bool canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                    const std::optional<std::string>& reloadingMetalModel) const override;
  // Why a calibration cannot start now (looked-up text), or none.
  std::optional<std::string> calibrationStartRefusal() const;
  // Model actions: lookups, load, eject and the eject menu, save, adopt,
  // measure and engines.
  std::vector<ModelRow> registered() const override;
  bool isConnected(const std::string& deviceID) const override;
  bool ownsModel(const std::string& model) const override;
  void load(const std::string& model);
  void eject(const std::optional<std::string>& model) override;
  bool canDeferEject() const override;
  void deferEject();
  bool canEjectRadeon() const;
  void ejectRadeon();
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
                                StatusObservations::Token generation) const;
  // `unreachable`, when given, gets the failure's text when the service does not answer at all.
  static CalibrationObservation readCalibrationObservation(const StoreEnv& env, const DailyCLI& cli,
                                                           double deadline, const Environment& environment,
                                                           const std::stop_token& stop = {},
                                                           std::optional<std::string>* unreachable = nullptr);

  // Action dispatch. `perform` blocks its (background) caller and touches
  // no store state.
  static CommandResult perform(const StoreEnv& env, const DailyCLI& cli,
                               const std::vector<std::string>& arguments,
                               const std::optional<NativeRuntimeTarget>& native,
                               double controllerStartupTimeout, const Environment& environment,
                               const std::stop_token& stop = {});
  void runSequence(std::vector<std::vector<std::string>> steps, std::optional<NativeRuntimeTarget> native,
                   std::optional<std::string> rereadPlan = std::nullopt,
                   std::function<void()> then = {}) override;
  // runSequence whose end is told whether the steps passed or not: `ended(log, last)` with the
  // last step's result (code 0 when all passed).
  void runSequenceEnding(std::vector<std::vector<std::string>> steps,
                         std::optional<NativeRuntimeTarget> native, std::optional<std::string> rereadPlan,
                         std::function<void(const std::string&, const CommandResult&)> ended);
  void runDaemon(std::string title, std::vector<std::pair<std::string, nlohmann::json>> steps,
                 std::function<void(bool)> then = {});
  // How a run of the service's steps ended: passed, failed, or sent and never answered.
  enum class DaemonOutcome { passed, failed, unconfirmed };
  void runDaemonSteps(std::string title, std::vector<std::pair<std::string, nlohmann::json>> steps,
                      std::function<void(DaemonOutcome)> then);

  // Loaders and queries of the store's other parts.
  void loadGPUs(bool reloadPlans, double timeout) override;
  // Drops every plan and asks at once again for those that were held, failed or are shown (a
  // selected configuration's, those of the native runtime's devices), each model once: the plans
  // read before no longer hold (another language, another set of GPUs).
  void readPlansAgain();
  void reloadModels(bool refreshInventory, double timeout);
  void loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                std::function<void()> then = {}) override;
  void loadComfy(std::vector<std::string> servers, double timeout) override;
  void reconcileNativeSelection(bool legacyOwnerFree);
  bool configOnline(const std::string& name) const;
  bool configRunning(const std::string& name) const override;
  // The name the running configuration has now: the saved one its id names (a rename keeps the id),
  // else the name the status gives.
  std::optional<std::string> loadedConfigName() const override;
  // A new unsaved configuration of `model`, on `gpu` alone when given, with
  // its page opened.
  void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) override;
  // Loading a configuration, configuration edits and configuration calibration.
  // Loads a named configuration: on the default service, or on the native
  // runtime its placement belongs to, saving it first when its saved form is
  // missing or out of date. `rebind` stores the current HTTP profile again.
  void loadConfig(const std::string& name, bool rebind) override;
  void duplicateConfig(const std::string& name) override;
  // Unsaved configurations only; renaming is local.
  void renameNew(const std::string& oldName, const std::string& newName,
                 std::function<void()> then = {}) override;
  // The service op that saves the configuration as its draft stands; none
  // without a model, plan or draft.
  std::optional<std::pair<std::string, nlohmann::json>> saveOp(const std::string& name) const;
  // "settings.set" on the saved configurations; `extra` is added last and
  // replaces any of the three base keys.
  static std::pair<std::string, nlohmann::json> configOp(
      const std::string& action, const std::string& name,
      const nlohmann::json& extra = nlohmann::json::object());
  void saveConfig(const std::string& name, std::function<void()> then = {}) override;
  void setDefaultConfig(const std::string& name) override;
  void renameConfig(const std::string& oldName, const std::string& newName,
                    std::function<void()> then = {}) override;
  void deleteConfig(const std::string& name) override;
  // Removes every local trace of a configuration.
  void forgetConfig(const std::string& name);
  std::optional<CalibrationSource> calibrationSource(const std::string& name) const override;
  void loadConfigCalibration(const std::string& name) override;
  // The configuration's calibration result as the page tells it: a read that failed while the
  // configurations file cannot be read says that file's reason.
  std::optional<Calibration> configCalibration(const std::string& name) const override;
  std::optional<std::string> configMeasureRefusal(const std::string& name) const override;
  void measureConfig(const std::string& name) override;
  void adoptConfig(const std::string& name, const Calibration::Pick& pick) override;

  // Model list, plans and GPUs; the configuration read side; native re-selection.
  // Any thread: blocks on the plan-read slots and the service, touches no other state.
  CommandResult readPlanCommand(const DailyCLI& cli, const std::vector<std::string>& arguments,
                                double deadline, const Environment& environment,
                                const std::stop_token& stop = {});
  std::vector<GPUDevice> gpuCollection() const override;
  std::optional<std::string> selectedGPU() const;
  std::optional<std::string> selectedImage() const;
  std::optional<ModelRow> row(const std::optional<std::string>& model) const override;
  // The first row of that id, or none; valid until the rows change. Found through an index made
  // once per set of rows: pages ask for each of a thousand rows on every change.
  const ModelRow* findRow(const std::string& id) const override;
  bool isLoading(const std::string& model) const override;
  bool isRunning(const std::string& model) const override;
  std::optional<std::string> calibrationRefusal(const PlacementPlan& plan,
                                                const ModelSettings& settings) const;
  std::optional<std::string> configModel(const std::string& name) const override;
  std::optional<PlacementPlan> plan(const std::string& config) const override;
  std::optional<ModelSettings> configDraft(const std::string& name) const override;
  bool configChanged(const std::string& name) const override;
  std::vector<std::string> configOrder() const override;
  std::vector<std::string> recentOrDefault() const override;
  // Whether a saved or unsaved name has its place in `configOrder` (not an image engine's, its
  // GPUs connected).
  bool configListed(const std::string& name) const override;
  // Whether the configuration the status says runs is one of those saved (by id, else by name).
  bool loadedConfigSaved() const override;
  // Counts the changes of the configurations; a view keeps the count it last read them at.
  std::int64_t configsRevision() const override;
  // The names whose entries changed after `revision` (added, removed, edited, their default moved),
  // in name order; none when that is no longer known, and the view reads every name again.
  std::optional<std::vector<std::string>> configsChangedSince(std::int64_t revision) const override;
  std::int64_t rowsRevision() const;
  std::optional<std::vector<std::size_t>> rowsChangedSince(std::int64_t revision) const;
  void noteUsed(const std::string& name);
  std::optional<std::string> configLoadRefusal(const std::string& name) const override;
  // `then` runs once the read ended, whatever its outcome.
  void loadConfigs(double timeout, std::function<void()> then = {});
  // The model folders and the external APIs.
  void loadLists(double timeout);
  // Set when the configuration's file changed since its draft was started: a save would overwrite
  // what another writer saved.
  std::optional<ConfigConflict> configConflict(const std::string& name) const override;
  // Whether the configurations file is still the one last read (a stat, on the calling thread).
  bool configsAsRead() const;
  // Drops the draft built on an older state, so that the page shows the file's values.
  void takeCurrentConfig(const std::string& name) override;
  void observeLegacySelection(const NativeRuntimeTarget& target, double timeout);
  bool acceptsLegacySelectionObservation(const NativeRuntimeTarget& target,
                                         StatusObservations::Token generation, std::int64_t revision) const;
  void loadSelectedNativePlans();
  static std::vector<std::vector<std::string>> connectionIDs(const std::vector<GPUDevice>& gpus);

  // Queries on published state that several parts share.
  // The name of the configuration the selection shows.
  std::optional<std::string> selectedConfig() const override;
  // True when `configs` holds an image-generation configuration of that name.
  bool isComfy(const std::string& name) const override;

  // The image engines' eject the status' part declares, and the URL scheme.
  void ejectEngine(const std::string& id) override;
  // Asks the user (none asked without an interface: no).
  bool confirm(const std::string& message, const std::string& informative);
  std::optional<AgentSettingsRecommendation> agentSettings() const;
  void open(const QUrl& url);

 signals:
  void changed(DailyModel::Changes changes);

 private:
  // Drops the notices of refused changes whose text is in `gone`: the folder they named takes
  // writes again.
  void dropRefusalsOfWrites(const std::set<std::string>& gone);
  // The state's setters, written by the store's actions and by its fixtures' loader
  // (StoreTestAccess, in the tests' support). A published property's setter compares with the
  // old value, runs the property's observer and marks the change.
  friend class StoreTestAccess;
  void setNativeRuntime(std::optional<NativeRuntimeTarget> value);
  void setStatus(std::optional<DailyStatus> value);
  void setCalibrationObservation(CalibrationObservation value);
  void setMetalState(std::string value);
  void setMetalModel(std::optional<std::string> value);
  void setMetalAPI(std::optional<std::string> value);
  void setStatusError(std::optional<std::string> value);
  void setServiceError(std::optional<std::string> value);
  void setCommand(std::optional<std::string> value);
  void setOutput(std::string value);
  void setGpus(std::vector<GPUDevice> value);
  void setGpuError(std::optional<std::string> value);
  void setEjectDeferred(bool value);
  void setEjectRefusal(std::optional<std::string> value);
  void setSeenLoadRequest(std::optional<std::string> value);
  void setLoadingGPUs(bool value);
  void setGpuRefreshPending(bool value);
  void setGpuPlansPending(bool value);
  void setCli(std::optional<DailyCLI> value);
  void setLegacyRebindInFlight(bool value);
  void setStatusRevision(std::int64_t value);
  void setSwitchingHome(bool value);
  void setRefreshing(bool value);
  void setTicks(std::int64_t value);
  void setHomeUnreadable(bool value);
  void setHomeStamps(std::vector<std::string> value);
  void setRows(std::vector<ModelRow> value);
  void setEngines(EngineMap value);
  void setPlans(PlanMap value);
  void setPlanErrors(TextMap value);
  void setCalibrations(CalibrationMap value);
  void setPlanning(std::set<std::string> value);
  void setConfigCalibrations(CalibrationMap value);
  void setConfigs(ConfigStore value);
  void setConfigsError(std::optional<std::string> value);
  void setConfigRefusals(TextMap value);
  void setConfigOutcomes(TextMap value);
  void setLoadFailures(TextMap value);
  void setNewConfigs(TextMap value);
  void setRecentConfigs(std::vector<std::string> value);
  void setConfigCalibrationSources(CalibrationSourceMap value);
  void setDraftBases(BaseMap value);
  void setConfigsStamp(std::string value);
  void setComfy(std::optional<ComfyStatus> value);
  void setComfyMessage(std::optional<std::string> value);
  void setImage(std::optional<ImageStatus> value);
  void setImageMessage(std::optional<std::string> value);
  void setRemoteComfyServers(std::vector<RemoteComfyServer> value);
  void setRemoteComfyError(std::optional<std::string> value);
  void setRemoteComfyBusy(bool value);
  void setImageAction(std::optional<std::string> value);
  void setUnregistered(UnregisteredFiles value);
  void setInstallingPackages(bool value);
  void setPackageResult(std::optional<PipResult> value);
  void setPackageError(std::optional<std::string> value);
  void setUnregisteredCLI(std::optional<DailyCLI> value);
  void setImageLoading(bool value);
  void setImageReading(std::optional<ImageStatus> value);
  void setClients(std::optional<ClientSettings> value);
  void setPortError(std::optional<std::string> value);
  void setSavingPort(bool value);
  void setPortReadbackFailed(bool value);
  void setFolders(std::vector<ModelFolder> value);
  void setFolderAddError(std::optional<std::string> value);
  void setExternalAPIs(std::vector<ExternalAPI> value);
  void setApiError(std::optional<std::string> value);
  void setFolderListError(std::optional<std::string> value);
  void setApisError(std::optional<std::string> value);
  void setNodeStates(std::vector<NodeState> value);
  void setNodeError(std::optional<std::string> value);
  void setNodeMutationError(std::optional<std::string> value);

  template <class T>
  void publish(Property property, T& field, T value);
  template <class T>
  void store(T& field, T value);
  void mark(Property property);
  void assertMainThread() const;
  // Whether the status shown was read at the latest observation.
  bool statusIsCurrent() const;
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
  // Keeps which names a change of the configurations touched, for the views that follow it.
  void noteConfigsChange(const ConfigStore& old);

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
  // What the store runs and reads the clocks through (dependencies_.env, else the real one).
  const StoreEnv& env_;
  Environment environment_;
  // Never replaced: background jobs use it without the main thread.
  const std::shared_ptr<OverrunReads> overrunReads_ = std::make_shared<OverrunReads>(env_);
  // What the configurations' reads parsed, for the next read off the interface thread to reuse.
  const std::shared_ptr<ConfigReadMemo> configMemo_;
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
  // A plan that could not be read: its errors and its calibration's place say why.
  void failPlan(const std::string& id, const std::string& text);
  // A refused change is told on the configuration's page until the next change of it passes.
  void noteConfigOutcome(const std::string& name, bool passed);
  // A save of `sent` whose end the service did not confirm: said so on its page until a read of the
  // file, after the service answered again, tells whether the file holds it.
  void noteUnknownSave(const std::string& name, const nlohmann::json& sent);
  void settleUnknownSaves(std::int64_t answers);
  // The status reads that found the service answering.
  std::int64_t serviceAnswers_ = 0;
  // A Load that passed makes its configuration the most recent one and forgets an earlier failure;
  // one that failed marks nothing used and is told on its card and page.
  void noteLoadOutcome(const std::string& name, bool passed, const std::string& log);
  bool readingLoadRequest_ = false;
  bool watchingHome_ = false;
  // The refusal the silent service caused, shown until the service answers.
  std::optional<std::string> silentRefusal_;
  // Configuration Loads chosen in a menu that wait for their model's plan (name to the item's title).
  std::map<std::string, std::string> menuLoadsAwaitingPlan_;
  // The title of the menu item whose action runs now (the shell's), for what ends later to tell under it.
  const std::optional<std::string>& menuAction() const;
  void tellFailure(const std::string& title, const std::string& text);
  // Makes `home` the daily home, kept in the user defaults, reads everything of it again, then `then`.
  void switchHome(const std::string& home, std::function<void()> then);

  // The state, by concern: each kept behind its own header, so that a change to one rebuilds
  // only the screens of that concern.
  std::unique_ptr<StatusState> statusState_;
  std::unique_ptr<ConfigsState> configsState_;

  QTimer* timer_ = nullptr;
  std::unique_ptr<GPUConnectionObserver> gpuConnections_;
  std::optional<DaemonProcess> embeddedDaemon_;
  std::optional<QMetaObject::Connection> terminationObserver_;
  std::string imageHome_;
  std::counting_semaphore<2> planReadSlots_{2};

  // The concerns with objects of their own, which this store builds and wires.
  std::unique_ptr<AgentsModel> agents_;
  std::unique_ptr<SettingsModel> settings_;
  std::unique_ptr<ShellModel> shell_;
  std::unique_ptr<ModelsModel> models_;
  // Holds the remote ComfyUI servers' object.
  std::unique_ptr<ImageModel> image_;
};

}  // namespace store
