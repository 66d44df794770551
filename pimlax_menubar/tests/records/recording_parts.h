/*
 * Declares one object that stands in for all seven store interfaces at once, so a screen can run
 * against a real store without setting its actions off. Reads and the screen's own choices go on
 * to the `real_` parts. Actions go through `recorded`, which reports a name and a JSON argument
 * list to `record_` and tells the caller whether to stop there. `complete` and `passedOn` are
 * plain public members consulted at the time of a call, so they should be set before the screen
 * acts. A new method in any of the interfaces needs an override here, placed on the reading or the
 * recording side.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/agents_store.h"
#include "store/configs_store.h"
#include "store/image_store.h"
#include "store/models_store.h"
#include "store/settings_store.h"
#include "store/shell_store.h"
#include "store/status_store.h"
#include "store/store_parts.h"

namespace store {

// A forward declaration is enough, because this header only names the type behind a reference.
// Code that calls into the clock needs the full definition.
class StoreEnv;

// The store's seven parts as a screen sees them, over a real store: what a screen reads is the
// store's, what it asks is recorded by the name and the argument list the store bench's `call`
// takes (a time-out as whole seconds, a deadline as whole seconds from now) and not carried out,
// unless its name is among `passedOn`. What the screen only chooses (the selection, the drafts, a
// renaming, whether images or ComfyUI are shown, a load request answered) and a menu's own
// bookkeeping always reach the store. The tests and the page harness hand a screen these in
// place of the store, so that what a screen asked is told apart from what the store then does.
class RecordingParts : public ImageStore,
                       public ConfigsStore,
                       public ModelsStore,
                       public StatusStore,
                       public SettingsStore,
                       public ShellStore,
                       public AgentsStore {
 public:
  using Record = std::function<void(const std::string& name, const nlohmann::json& arguments)>;

  // `clock` is the store's: a deadline is told as seconds from its now.
  RecordingParts(Parts real, Record record, const StoreEnv& clock);
  // `clock_` is a reference and cannot stay unset, so this form too has to bind it to some
  // StoreEnv that lives at least as long as the object.
  RecordingParts(Parts real, Record record);
  virtual ~RecordingParts() = default;

  // The parts to hand a screen.
  Parts parts();
  // Not explicit, so the object itself can be passed where Parts is expected, with the same result
  // as calling `parts()`.
  operator Parts() { return parts(); }
  // Only a view of this same object: calls through the reference still land in the overrides
  // below, so agent actions are recorded too. The reference must not outlive the object.
  AgentsStore& agents() { return *this; }

  // A recorded action's completion runs at once, as after success (the page harness's
  // --complete); nothing of the store changes.
  bool complete = false;
  // Actions carried out as well as recorded.
  std::set<std::string> passedOn;

  // The two overloads are told apart by what the callback accepts: a lambda without parameters
  // picks this one, a lambda taking Changes the next. A callable that fits both, such as a
  // variadic generic lambda, makes the call ambiguous. The returned connection can be given to
  // QObject::disconnect to end the reactions.
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) override;
  QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) override;

  // Read from the store.
  const std::optional<ComfyStatus>& comfy() const override;
  // Many reads return a reference, even to a bool. Their bodies must hand on the reference got
  // from the store; returning a local copy would leave the caller with a dangling one.
  const std::optional<std::string>& comfyMessage() const override;
  const std::optional<ImageStatus>& image() const override;
  const std::optional<std::string>& imageMessage() const override;
  const std::optional<std::string>& imageAction() const override;
  const UnregisteredFiles& unregistered() const override;
  const bool& installingPackages() const override;
  const std::optional<PipResult>& packageResult() const override;
  const std::optional<std::string>& packageError() const override;
  const std::optional<std::string>& command() const override;
  const std::vector<GPUDevice>& gpus() const override;
  const std::optional<DailyCLI>& cli() const override;
  QSettings& settings() const override;
  bool engineRunning(const std::string& id) const override;
  // A present text means refused and an absent one means no refusal, the opposite sense of
  // `canLoadEngine`, so `if (engineRefusal(id))` is the branch for a refusal.
  std::optional<std::string> engineRefusal(const std::string& id) const override;
  bool canLoadEngine(const std::string& id) const override;
  // A write among the reads: it has to reach the store, because `selection` and `selectedConfig`
  // answer from there and would otherwise still give the old choice.
  void setSelection(std::optional<pages::Selection> value) override;
  const ConfigStore& configs() const override;
  const std::optional<std::string>& configsError() const override;
  const TextMap& loadFailures() const override;
  std::optional<std::string> configModel(const std::string& name) const override;
  std::optional<ModelSettings> configDraft(const std::string& name) const override;
  bool configChanged(const std::string& name) const override;
  std::optional<PlacementPlan> plan(const std::string& config) const override;
  bool configRunning(const std::string& name) const override;
  std::optional<std::string> configLoadRefusal(const std::string& name) const override;
  const TextMap& configRefusals() const override;
  const TextMap& configOutcomes() const override;
  std::optional<ConfigConflict> configConflict(const std::string& name) const override;
  const TextMap& newConfigs() const override;
  const std::optional<std::string>& renaming() const override;
  std::optional<CalibrationSource> calibrationSource(const std::string& name) const override;
  std::optional<Calibration> configCalibration(const std::string& name) const override;
  std::optional<std::string> configMeasureRefusal(const std::string& name) const override;
  std::vector<std::string> configOrder() const override;
  std::vector<std::string> recentOrDefault() const override;
  bool configListed(const std::string& name) const override;
  bool loadedConfigSaved() const override;
  std::int64_t configsRevision() const override;
  // An absent list and an empty one are different answers, so test the optional before reading the
  // vector. The revision passed in must come from `configsRevision` of the same store. An action
  // that was only recorded changes nothing there, so a recorded `deleteConfig` is not a change to
  // look for here.
  std::optional<std::vector<std::string>> configsChangedSince(std::int64_t revision) const override;
  const std::vector<ModelRow>& rows() const override;
  std::int64_t rowsRevision() const override;
  std::optional<std::vector<std::size_t>> rowsChangedSince(std::int64_t revision) const override;
  // Gives a plain pointer that the caller does not own and must check for null. `row` instead
  // returns a value of its own and also accepts an absent model.
  const ModelRow* findRow(const std::string& id) const override;
  std::optional<ModelRow> row(const std::optional<std::string>& model) const override;
  const TextMap& planErrors() const override;
  bool isLoading(const std::string& model) const override;
  bool isRunning(const std::string& model) const override;
  bool ownsModel(const std::string& model) const override;
  const std::optional<DailyStatus>& status() const override;
  const std::string& output() const override;
  const std::string& metalState() const override;
  bool canStart() const override;
  bool canStop() const override;
  bool canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                    const std::optional<std::string>& reloadingMetalModel) const override;
  const std::vector<ModelFolder>& folders() const override;
  // The shared pointer keeps the list it points to alive for as long as the caller holds it, which
  // the plain reference from `folders` cannot do. `sharedExternalAPIs` relates to `externalAPIs`
  // in the same way.
  std::shared_ptr<const std::vector<ModelFolder>> sharedFolders() const override;
  void setRenaming(std::optional<std::string> value) override;
  const EngineMap& engines() const override;
  const PlanMap& plans() const override;
  const CalibrationMap& calibrations() const override;
  std::optional<std::string> calibrationRefusal(const PlacementPlan& plan,
                                                const ModelSettings& settings) const override;
  bool canDeferEject() const override;
  std::optional<std::string> calibrationStartRefusal() const override;
  const DraftMap& drafts() const override;
  const std::optional<std::string>& folderListError() const override;
  const std::vector<ExternalAPI>& externalAPIs() const override;
  std::shared_ptr<const std::vector<ExternalAPI>> sharedExternalAPIs() const override;
  const std::optional<ClientSettings>& clients() const override;
  std::optional<AgentSettingsRecommendation> agentSettings() const override;
  // Takes a whole map, not one draft. To change a single entry, copy `drafts()`, edit the copy and
  // hand that back.
  void setDrafts(DraftMap value) override;
  const std::optional<NativeRuntimeTarget>& nativeRuntime() const override;
  const CalibrationObservation& calibrationObservation() const override;
  const std::optional<std::string>& statusError() const override;
  const std::optional<std::string>& serviceError() const override;
  const std::optional<std::string>& metalModel() const override;
  const std::optional<std::string>& metalAPI() const override;
  std::vector<GPUDevice> gpuCollection() const override;
  bool isConnected(const std::string& deviceID) const override;
  const std::optional<std::string>& gpuError() const override;
  const bool& ejectDeferred() const override;
  const std::optional<std::string>& ejectRefusal() const override;
  bool serviceSilent() const override;
  bool firstStatusPending() const override;
  std::int64_t observationGeneration() const override;
  std::optional<std::int64_t> statusGeneration() const override;
  const std::optional<pages::Selection>& selection() const override;
  std::optional<std::string> selectedConfig() const override;
  std::optional<std::string> loadedConfigName() const override;
  std::vector<ModelRow> registered() const override;
  bool isComfy(const std::string& name) const override;
  bool radeonOwnedByImage() const override;
  std::string radeonStatusTitle() const override;
  const bool& comfyEnabled() const override;
  const std::vector<NodeState>& nodeStates() const override;
  void setShowImages(bool value) override;
  const std::optional<std::string>& folderAddError() const override;
  const std::optional<std::string>& apiError() const override;
  const std::optional<std::string>& apisError() const override;
  const std::optional<std::string>& nodeError() const override;
  std::optional<DailyCLI> imageTool() const override;
  const std::vector<RemoteComfyServer>& remoteComfyServers() const override;
  const std::optional<std::string>& remoteComfyError() const override;
  const bool& remoteComfyBusy() const override;
  std::optional<DailyCLI> remoteComfyTool() const override;
  const Environment& environment() const override;
  void setComfyEnabled(bool value) override;
  const bool& showImages() const override;
  const bool& homeUnreadable() const override;
  const std::optional<LoadRequest>& loadRequest() const override;
  std::string title() const override;
  std::string symbol() const override;
  // Not const, unlike the reads around it, so it cannot be called through a const reference to
  // these parts.
  std::vector<Ejectable> ejectables() override;
  bool configOnline(const std::string& name) const override;
  void setLoadRequest(std::optional<LoadRequest> value) override;
  // What `action` asks through these parts arrives as separate calls, and each is recorded or
  // passed on by its own name.
  void fromMenu(const std::string& title, const std::function<void()>& action) override;
  const std::optional<std::string>& resources() const override;
  // The store's own executor: work given to it directly is not an action of these parts, so
  // nothing here records it or holds it back.
  BlockingExecutor& executor() override;
  const std::optional<std::string>& portError() const override;
  const bool& savingPort() const override;

  // Recorded.
  void loadEngine(const std::string& id) override;
  void ejectEngine(const std::string& id) override;
  void loadImage(double timeout) override;
  void loadComfy(std::vector<std::string> servers, double timeout) override;
  void loadUnregistered(double timeout) override;
  void chooseSD(nlohmann::json choice, bool restart) override;
  void registerSD(const std::string& type, const std::string& path) override;
  void installRecommendedPackages() override;
  void imageCommand(std::string title, std::vector<std::string> arguments) override;
  void loadConfig(const std::string& name, bool rebind) override;
  void duplicateConfig(const std::string& name) override;
  // `then` may be empty, and calling an empty std::function throws, so it must be tested first.
  // Default arguments follow the static type of the call: through ConfigsStore the interface's
  // default applies, not this one, so the two should agree.
  void saveConfig(const std::string& name, std::function<void()> then = {}) override;
  void setDefaultConfig(const std::string& name) override;
  void renameNew(const std::string& oldName, const std::string& newName,
                 std::function<void()> then = {}) override;
  void renameConfig(const std::string& oldName, const std::string& newName,
                    std::function<void()> then = {}) override;
  void deleteConfig(const std::string& name) override;
  void takeCurrentConfig(const std::string& name) override;
  void loadConfigCalibration(const std::string& name) override;
  void measureConfig(const std::string& name) override;
  void adoptConfig(const std::string& name, const Calibration::Pick& pick) override;
  void loadGPUs(bool reloadPlans, double timeout) override;
  // `deadline` is a point in time, not a duration, and is recorded as the distance from the
  // clock's now: with now at 100 and a deadline of 112, the record holds 12. That keeps the record
  // independent of when the test runs.
  void loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                std::function<void()> then = {}) override;
  void load(const std::string& model) override;
  void eject(const std::optional<std::string>& model) override;
  void save(const std::string& model, bool load) override;
  void adopt(const std::string& model, const std::string& profile) override;
  void measure(const std::string& model) override;
  void setEngine(const std::string& model, const std::string& engine) override;
  void loadEngines() override;
  void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) override;
  // To pass `then`, a caller must also spell out `rereadPlan`, with std::nullopt for none.
  void runSequence(std::vector<std::vector<std::string>> steps, std::optional<NativeRuntimeTarget> native,
                   std::optional<std::string> rereadPlan = std::nullopt,
                   std::function<void()> then = {}) override;
  void folder(std::vector<std::string> options) override;
  void addFolder() override;
  void externalAPI(std::vector<std::string> options) override;
  void node(std::vector<std::string> options) override;
  void loadRemoteComfy() override;
  void addRemoteComfy(const std::string& id, const std::string& url, const std::string& name,
                      const std::string& authEnv) override;
  void runRemoteComfyMutation(DailyCLI tool, std::vector<std::string> args) override;
  // The one recorded action that returns a value: when it is not carried out, the answer has to be
  // made up here and says nothing about the store.
  bool relocateIfChanged() override;
  void refresh(double timeout) override;
  void reloadModels(bool refreshInventory, double timeout) override;
  // `done` takes an argument, so it does not convert to the `then` of `recorded`. It has to be
  // wrapped in a callable without parameters that supplies the result.
  void initMetalHome(const std::string& home, const std::string& bundle,
                     std::function<void(std::optional<std::string>)> done) override;
  void setPort(std::int64_t port, double timeout) override;

 private:
  // Records the action; true when it is not to be carried out. `then` is run at once with
  // `complete`.
  bool recorded(const char* name, nlohmann::json arguments, const std::function<void()>& then = {});
  // Returns JSON so that the value can go straight into an argument list. Being static it cannot
  // read `clock_`, so a deadline must be reduced to the time left before it is passed in.
  static nlohmann::json seconds(double value);

  // The parts that reads and passed-on actions go to; the store behind them must still exist
  // whenever a screen calls in.
  Parts real_;
  // The object's own copy of the function; whatever it captures by reference must outlive this
  // object.
  Record record_;
  // Held by reference, so the clock must outlive the object, and the class cannot be assigned to.
  const StoreEnv& clock_;
};

}  // namespace store
