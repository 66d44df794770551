/*
 * Stands in for the seven part interfaces of a store so that a test can see which actions were
 * asked for. Reads, change connections and property setters go straight to the real parts, which
 * hold all the state. The actions in the second half give their name and a JSON array of arguments
 * to recorded(), and go on to the real part only when it returns false, which it does for names in
 * passedOn. An action that is merely recorded therefore changes nothing that a later read returns,
 * unless the record callback or a completion run in its place does so.
 */
#include "recording_parts.h"

#include <cmath>
#include <utility>

#include "agents/agent_settings_recommendation.h"
#include "store/store_env.h"
#include "store/store_state.h"

namespace store {

// The clock is a parameter of its own because loadPlan records its deadline as the time left from
// now. A test that gives a clock it controls gets the same number on each run. The clock plays no
// part in the other actions of this file.
RecordingParts::RecordingParts(Parts real, Record record, const StoreEnv& clock)
    : real_(real), record_(std::move(record)), clock_(clock) {}

// Uses the real environment's clock, which fits when the deadlines given to loadPlan are taken
// from that clock too. With deadlines from another clock the recorded difference would mean
// nothing.
RecordingParts::RecordingParts(Parts real, Record record)
    : RecordingParts(real, std::move(record), StoreEnv::real()) {}

// The real store's object is kept as the first argument and this one recorder fills all seven
// interface places. Code that is given the result thus reaches the recorder whichever interface it
// calls, while the object it sees is still the real one.
Parts RecordingParts::parts() { return Parts(real_.object, *this, *this, *this, *this, *this, *this, *this); }

// The return value tells the calling action whether it is done: true means stop here, false means
// carry the call out on the real part. The name is the key for both the record and passedOn, so it
// has to match the string a test uses. A name misspelt in passedOn raises no error; the action is
// then just recorded.
bool RecordingParts::recorded(const char* name, nlohmann::json arguments, const std::function<void()>& then) {
  // Written down before anything else happens, and for passed-on actions too. If the completion
  // below starts further actions on this recorder, their entries follow this one, so the record
  // keeps the order of the calls.
  record_(name, arguments);
  // Returns before the completion is touched: for a passed-on action it is the real part that
  // receives it, and running it here as well would make it run twice.
  if (passedOn.count(name)) return false;
  // Runs the completion at once, inside the caller's own call, so it has finished before the
  // action returns. An empty function is skipped, since calling one throws; actions that give no
  // completion to recorded() end up here with an empty one.
  if (complete && then) then();
  return true;
}

// Writes a whole number of seconds as a JSON integer and the rest as a floating-point number, so
// expected records can be written plainly: 20.0 equals its floor and becomes 20, while 2.5 has the
// floor 2 and stays 2.5.
nlohmann::json RecordingParts::seconds(double value) {
  return value == std::floor(value) ? nlohmann::json(std::int64_t(value)) : nlohmann::json(value);
}

// Connects to the real status part, because the recorder sends no change signals of its own. A
// recorded action does not call `react` by itself; a change made in the real store does.
QMetaObject::Connection RecordingParts::onChanged(QObject* context, std::function<void()> react) {
  return real_.status.onChanged(context, std::move(react));
}

// The same connection for a listener that wants to know what changed: the Changes value comes from
// the real part and is not filtered or added to here.
QMetaObject::Connection RecordingParts::onChanged(QObject* context, std::function<void(Changes)> react) {
  return real_.status.onChanged(context, std::move(react));
}

// Reads.

const std::optional<ComfyStatus>& RecordingParts::comfy() const { return real_.image.comfy(); }
const std::optional<std::string>& RecordingParts::comfyMessage() const { return real_.image.comfyMessage(); }
const std::optional<ImageStatus>& RecordingParts::image() const { return real_.image.image(); }
const std::optional<std::string>& RecordingParts::imageMessage() const { return real_.image.imageMessage(); }
const std::optional<std::string>& RecordingParts::imageAction() const { return real_.image.imageAction(); }
const UnregisteredFiles& RecordingParts::unregistered() const { return real_.image.unregistered(); }
const bool& RecordingParts::installingPackages() const { return real_.image.installingPackages(); }
const std::optional<PipResult>& RecordingParts::packageResult() const { return real_.image.packageResult(); }
const std::optional<std::string>& RecordingParts::packageError() const { return real_.image.packageError(); }
const std::optional<std::string>& RecordingParts::command() const { return real_.image.command(); }
const std::vector<GPUDevice>& RecordingParts::gpus() const { return real_.image.gpus(); }
const std::optional<DailyCLI>& RecordingParts::cli() const { return real_.image.cli(); }
// Hands out the real part's QSettings by reference and not as const, so a value written through it
// lands in the real settings without leaving a record.
QSettings& RecordingParts::settings() const { return real_.image.settings(); }
bool RecordingParts::engineRunning(const std::string& id) const { return real_.image.engineRunning(id); }
std::optional<std::string> RecordingParts::engineRefusal(const std::string& id) const {
  return real_.image.engineRefusal(id);
}
bool RecordingParts::canLoadEngine(const std::string& id) const { return real_.image.canLoadEngine(id); }
// Setters such as this one are passed on and not recorded, whatever passedOn holds. A test checks
// their effect by reading the property back, not by looking for an entry.
void RecordingParts::setSelection(std::optional<pages::Selection> value) {
  real_.image.setSelection(std::move(value));
}
const ConfigStore& RecordingParts::configs() const { return real_.configs.configs(); }
const std::optional<std::string>& RecordingParts::configsError() const {
  return real_.configs.configsError();
}
const TextMap& RecordingParts::loadFailures() const { return real_.configs.loadFailures(); }
std::optional<std::string> RecordingParts::configModel(const std::string& name) const {
  return real_.configs.configModel(name);
}
std::optional<ModelSettings> RecordingParts::configDraft(const std::string& name) const {
  return real_.configs.configDraft(name);
}
bool RecordingParts::configChanged(const std::string& name) const {
  return real_.configs.configChanged(name);
}
std::optional<PlacementPlan> RecordingParts::plan(const std::string& config) const {
  return real_.configs.plan(config);
}
bool RecordingParts::configRunning(const std::string& name) const {
  return real_.configs.configRunning(name);
}
std::optional<std::string> RecordingParts::configLoadRefusal(const std::string& name) const {
  return real_.configs.configLoadRefusal(name);
}
const TextMap& RecordingParts::configRefusals() const { return real_.configs.configRefusals(); }
const TextMap& RecordingParts::configOutcomes() const { return real_.configs.configOutcomes(); }
std::optional<ConfigConflict> RecordingParts::configConflict(const std::string& name) const {
  return real_.configs.configConflict(name);
}
const TextMap& RecordingParts::newConfigs() const { return real_.configs.newConfigs(); }
const std::optional<std::string>& RecordingParts::renaming() const { return real_.configs.renaming(); }
std::optional<CalibrationSource> RecordingParts::calibrationSource(const std::string& name) const {
  return real_.configs.calibrationSource(name);
}
std::optional<Calibration> RecordingParts::configCalibration(const std::string& name) const {
  return real_.configs.configCalibration(name);
}
std::optional<std::string> RecordingParts::configMeasureRefusal(const std::string& name) const {
  return real_.configs.configMeasureRefusal(name);
}
std::vector<std::string> RecordingParts::configOrder() const { return real_.configs.configOrder(); }
std::vector<std::string> RecordingParts::recentOrDefault() const { return real_.configs.recentOrDefault(); }
bool RecordingParts::configListed(const std::string& name) const { return real_.configs.configListed(name); }
bool RecordingParts::loadedConfigSaved() const { return real_.configs.loadedConfigSaved(); }
std::int64_t RecordingParts::configsRevision() const { return real_.configs.configsRevision(); }
std::optional<std::vector<std::string>> RecordingParts::configsChangedSince(std::int64_t revision) const {
  return real_.configs.configsChangedSince(revision);
}
const std::vector<ModelRow>& RecordingParts::rows() const { return real_.configs.rows(); }
// The revision and rowsChangedSince come through the models part, while rows() comes through the
// configs part. The Parts given to the constructor must therefore belong to one store, or the
// revision would describe another list than the one rows() returns.
std::int64_t RecordingParts::rowsRevision() const { return real_.models.rowsRevision(); }
std::optional<std::vector<std::size_t>> RecordingParts::rowsChangedSince(std::int64_t revision) const {
  return real_.models.rowsChangedSince(revision);
}
const ModelRow* RecordingParts::findRow(const std::string& id) const { return real_.configs.findRow(id); }
std::optional<ModelRow> RecordingParts::row(const std::optional<std::string>& model) const {
  return real_.configs.row(model);
}
const TextMap& RecordingParts::planErrors() const { return real_.configs.planErrors(); }
bool RecordingParts::isLoading(const std::string& model) const { return real_.configs.isLoading(model); }
bool RecordingParts::isRunning(const std::string& model) const { return real_.configs.isRunning(model); }
bool RecordingParts::ownsModel(const std::string& model) const { return real_.configs.ownsModel(model); }
const std::optional<DailyStatus>& RecordingParts::status() const { return real_.configs.status(); }
const std::string& RecordingParts::output() const { return real_.configs.output(); }
const std::string& RecordingParts::metalState() const { return real_.configs.metalState(); }
bool RecordingParts::canStart() const { return real_.configs.canStart(); }
bool RecordingParts::canStop() const { return real_.configs.canStop(); }
bool RecordingParts::canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                                  const std::optional<std::string>& reloadingMetalModel) const {
  return real_.configs.canLoadOwner(metal, target, reloadingMetalModel);
}
const std::vector<ModelFolder>& RecordingParts::folders() const { return real_.configs.folders(); }
// Read through the settings part although folders() is read through the configs part; as with the
// rows, the two agree only if both parts show the same store. The same holds for externalAPIs()
// and sharedExternalAPIs().
std::shared_ptr<const std::vector<ModelFolder>> RecordingParts::sharedFolders() const {
  return real_.settings.sharedFolders();
}
void RecordingParts::setRenaming(std::optional<std::string> value) {
  real_.configs.setRenaming(std::move(value));
}
const EngineMap& RecordingParts::engines() const { return real_.models.engines(); }
const PlanMap& RecordingParts::plans() const { return real_.models.plans(); }
const CalibrationMap& RecordingParts::calibrations() const { return real_.models.calibrations(); }
std::optional<std::string> RecordingParts::calibrationRefusal(const PlacementPlan& plan,
                                                              const ModelSettings& settings) const {
  return real_.models.calibrationRefusal(plan, settings);
}
bool RecordingParts::canDeferEject() const { return real_.models.canDeferEject(); }
std::optional<std::string> RecordingParts::calibrationStartRefusal() const {
  return real_.models.calibrationStartRefusal();
}
const DraftMap& RecordingParts::drafts() const { return real_.models.drafts(); }
const std::optional<std::string>& RecordingParts::folderListError() const {
  return real_.models.folderListError();
}
const std::vector<ExternalAPI>& RecordingParts::externalAPIs() const { return real_.models.externalAPIs(); }
std::shared_ptr<const std::vector<ExternalAPI>> RecordingParts::sharedExternalAPIs() const {
  return real_.settings.sharedExternalAPIs();
}
const std::optional<ClientSettings>& RecordingParts::clients() const { return real_.models.clients(); }
std::optional<AgentSettingsRecommendation> RecordingParts::agentSettings() const {
  return real_.models.agentSettings();
}
void RecordingParts::setDrafts(DraftMap value) { real_.models.setDrafts(std::move(value)); }
const std::optional<NativeRuntimeTarget>& RecordingParts::nativeRuntime() const {
  return real_.status.nativeRuntime();
}
const CalibrationObservation& RecordingParts::calibrationObservation() const {
  return real_.status.calibrationObservation();
}
const std::optional<std::string>& RecordingParts::statusError() const { return real_.status.statusError(); }
const std::optional<std::string>& RecordingParts::serviceError() const { return real_.status.serviceError(); }
const std::optional<std::string>& RecordingParts::metalModel() const { return real_.status.metalModel(); }
const std::optional<std::string>& RecordingParts::metalAPI() const { return real_.status.metalAPI(); }
std::vector<GPUDevice> RecordingParts::gpuCollection() const { return real_.status.gpuCollection(); }
bool RecordingParts::isConnected(const std::string& deviceID) const {
  return real_.status.isConnected(deviceID);
}
const std::optional<std::string>& RecordingParts::gpuError() const { return real_.status.gpuError(); }
const bool& RecordingParts::ejectDeferred() const { return real_.status.ejectDeferred(); }
const std::optional<std::string>& RecordingParts::ejectRefusal() const { return real_.status.ejectRefusal(); }
bool RecordingParts::serviceSilent() const { return real_.status.serviceSilent(); }
bool RecordingParts::firstStatusPending() const { return real_.status.firstStatusPending(); }
std::int64_t RecordingParts::observationGeneration() const { return real_.status.observationGeneration(); }
std::optional<std::int64_t> RecordingParts::statusGeneration() const {
  return real_.status.statusGeneration();
}
const std::optional<pages::Selection>& RecordingParts::selection() const { return real_.status.selection(); }
std::optional<std::string> RecordingParts::selectedConfig() const { return real_.status.selectedConfig(); }
std::optional<std::string> RecordingParts::loadedConfigName() const {
  return real_.status.loadedConfigName();
}
std::vector<ModelRow> RecordingParts::registered() const { return real_.status.registered(); }
bool RecordingParts::isComfy(const std::string& name) const { return real_.status.isComfy(name); }
bool RecordingParts::radeonOwnedByImage() const { return real_.status.radeonOwnedByImage(); }
std::string RecordingParts::radeonStatusTitle() const { return real_.status.radeonStatusTitle(); }
const bool& RecordingParts::comfyEnabled() const { return real_.status.comfyEnabled(); }
const std::vector<NodeState>& RecordingParts::nodeStates() const { return real_.status.nodeStates(); }
// Written through the status part and read back through the shell part by showImages().
// setComfyEnabled is split in a similar way: written through settings, read through status.
void RecordingParts::setShowImages(bool value) { real_.status.setShowImages(value); }
const std::optional<std::string>& RecordingParts::folderAddError() const {
  return real_.settings.folderAddError();
}
const std::optional<std::string>& RecordingParts::apiError() const { return real_.settings.apiError(); }
const std::optional<std::string>& RecordingParts::apisError() const { return real_.settings.apisError(); }
const std::optional<std::string>& RecordingParts::nodeError() const { return real_.settings.nodeError(); }
std::optional<DailyCLI> RecordingParts::imageTool() const { return real_.settings.imageTool(); }
const std::vector<RemoteComfyServer>& RecordingParts::remoteComfyServers() const {
  return real_.settings.remoteComfyServers();
}
const std::optional<std::string>& RecordingParts::remoteComfyError() const {
  return real_.settings.remoteComfyError();
}
const bool& RecordingParts::remoteComfyBusy() const { return real_.settings.remoteComfyBusy(); }
std::optional<DailyCLI> RecordingParts::remoteComfyTool() const { return real_.settings.remoteComfyTool(); }
const Environment& RecordingParts::environment() const { return real_.settings.environment(); }
void RecordingParts::setComfyEnabled(bool value) { real_.settings.setComfyEnabled(value); }
const bool& RecordingParts::showImages() const { return real_.shell.showImages(); }
const bool& RecordingParts::homeUnreadable() const { return real_.shell.homeUnreadable(); }
const std::optional<LoadRequest>& RecordingParts::loadRequest() const { return real_.shell.loadRequest(); }
std::string RecordingParts::title() const { return real_.shell.title(); }
std::string RecordingParts::symbol() const { return real_.shell.symbol(); }
std::vector<Ejectable> RecordingParts::ejectables() { return real_.shell.ejectables(); }
bool RecordingParts::configOnline(const std::string& name) const { return real_.shell.configOnline(name); }
void RecordingParts::setLoadRequest(std::optional<LoadRequest> value) {
  real_.shell.setLoadRequest(std::move(value));
}
// Leaves no entry for the menu call itself. What shows up in the record is what `action` does on
// this recorder when the real shell runs it.
void RecordingParts::fromMenu(const std::string& title, const std::function<void()>& action) {
  real_.shell.fromMenu(title, action);
}
const std::optional<std::string>& RecordingParts::resources() const { return real_.agents.resources(); }
// This is the real executor, so work that a page puts on it directly is not held back by the
// recording; only calls to the actions below are.
BlockingExecutor& RecordingParts::executor() { return real_.agents.executor(); }
const std::optional<std::string>& RecordingParts::portError() const { return real_.agents.portError(); }
const bool& RecordingParts::savingPort() const { return real_.agents.savingPort(); }

// Actions.

namespace {

using json = nlohmann::json;

// A pick as the calibration result writes one.
json pickJSON(const Calibration::Pick& pick) {
  // A list of pairs that each begin with a string becomes a JSON object. The objective and its
  // value are written as null when absent rather than left out, so an entry has the same six keys
  // for every pick.
  return {{"amd_layers", pick.amdLayers},
          {"decode_tps", pick.decodeTps},
          {"mac_bytes", pick.macBytes},
          {"amd_bytes", pick.amdBytes},
          {"objective", pick.objective ? json(*pick.objective) : json()},
          {"objective_value", pick.objectiveValue ? json(*pick.objectiveValue) : json()}};
}

}  // namespace

void RecordingParts::loadEngine(const std::string& id) {
  // The pattern of the actions below: the arguments are copied into a JSON array in the order of
  // the parameters, and the real call follows only on false. json::array is spelt out so that the
  // list is an array even where a bare brace list could be taken for an object.
  if (!recorded("loadEngine", json::array({id}))) real_.image.loadEngine(id);
}

void RecordingParts::ejectEngine(const std::string& id) {
  if (!recorded("ejectEngine", json::array({id}))) real_.image.ejectEngine(id);
}

void RecordingParts::loadImage(double timeout) {
  if (!recorded("loadImage", json::array({seconds(timeout)}))) real_.image.loadImage(timeout);
}

void RecordingParts::loadComfy(std::vector<std::string> servers, double timeout) {
  // The server list becomes one nested element, so servers "a" and "b" with a timeout of 20.0 give
  // [["a","b"],20]. It is copied for the record first and moved only afterwards, in the branch
  // where the real part needs it; moving it any earlier would record an empty list.
  if (!recorded("loadComfy", json::array({servers, seconds(timeout)})))
    real_.image.loadComfy(std::move(servers), timeout);
}

void RecordingParts::loadUnregistered(double timeout) {
  if (!recorded("loadUnregistered", json::array({seconds(timeout)}))) real_.image.loadUnregistered(timeout);
}

void RecordingParts::chooseSD(json choice, bool restart) {
  // The choice is already JSON and is recorded in the form it came in, as the first element. It is
  // copied here, so the move into the real call leaves the record intact.
  if (!recorded("chooseSD", json::array({choice, restart}))) real_.image.chooseSD(std::move(choice), restart);
}

void RecordingParts::registerSD(const std::string& type, const std::string& path) {
  if (!recorded("registerSD", json::array({type, path}))) real_.image.registerSD(type, path);
}

void RecordingParts::installRecommendedPackages() {
  // An action without parameters records an empty array, [], and not null, so a reader of the
  // record can treat the arguments as an array for every action.
  if (!recorded("installRecommendedPackages", json::array())) real_.image.installRecommendedPackages();
}

void RecordingParts::imageCommand(std::string title, std::vector<std::string> arguments) {
  if (!recorded("imageCommand", json::array({title, arguments})))
    real_.image.imageCommand(std::move(title), std::move(arguments));
}

void RecordingParts::loadConfig(const std::string& name, bool rebind) {
  if (!recorded("loadConfig", json::array({name, rebind}))) real_.configs.loadConfig(name, rebind);
}

void RecordingParts::duplicateConfig(const std::string& name) {
  if (!recorded("duplicateConfig", json::array({name}))) real_.configs.duplicateConfig(name);
}

void RecordingParts::saveConfig(const std::string& name, std::function<void()> then) {
  // The completion is lent to recorded() by reference and is not part of the JSON. It is used in
  // one place at most: there, if the action is only recorded and `complete` is set, or in the real
  // part, to which it is moved after recorded() has returned false.
  if (!recorded("saveConfig", json::array({name}), then)) real_.configs.saveConfig(name, std::move(then));
}

void RecordingParts::setDefaultConfig(const std::string& name) {
  if (!recorded("setDefaultConfig", json::array({name}))) real_.configs.setDefaultConfig(name);
}

void RecordingParts::renameNew(const std::string& oldName, const std::string& newName,
                               std::function<void()> then) {
  // A completion that reads the configs finds the old name still in place when the rename was only
  // recorded, because the real part was never asked to rename. The same is true of renameConfig
  // below.
  if (!recorded("renameNew", json::array({oldName, newName}), then))
    real_.configs.renameNew(oldName, newName, std::move(then));
}

void RecordingParts::renameConfig(const std::string& oldName, const std::string& newName,
                                  std::function<void()> then) {
  if (!recorded("renameConfig", json::array({oldName, newName}), then))
    real_.configs.renameConfig(oldName, newName, std::move(then));
}

void RecordingParts::deleteConfig(const std::string& name) {
  if (!recorded("deleteConfig", json::array({name}))) real_.configs.deleteConfig(name);
}

void RecordingParts::takeCurrentConfig(const std::string& name) {
  if (!recorded("takeCurrentConfig", json::array({name}))) real_.configs.takeCurrentConfig(name);
}

void RecordingParts::loadConfigCalibration(const std::string& name) {
  if (!recorded("loadConfigCalibration", json::array({name}))) real_.configs.loadConfigCalibration(name);
}

void RecordingParts::measureConfig(const std::string& name) {
  if (!recorded("measureConfig", json::array({name}))) real_.configs.measureConfig(name);
}

void RecordingParts::adoptConfig(const std::string& name, const Calibration::Pick& pick) {
  // The whole pick is written out, so a test can tell which of several picks was adopted. The real
  // part gets the original pick, not one rebuilt from the JSON.
  if (!recorded("adoptConfig", json::array({name, pickJSON(pick)}))) real_.configs.adoptConfig(name, pick);
}

void RecordingParts::loadGPUs(bool reloadPlans, double timeout) {
  if (!recorded("loadGPUs", json::array({reloadPlans, seconds(timeout)})))
    real_.configs.loadGPUs(reloadPlans, timeout);
}

void RecordingParts::loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                              std::function<void()> then) {
  // The deadline is a moment on the clock, which differs from run to run, so the record holds the
  // time left in whole seconds. At 100.2 a deadline of 130.1 leaves 29.9 and is recorded as 30;
  // one that has passed, such as 95.0, leaves -5.2 and is recorded as -5. The real part still gets
  // the exact deadline, without rounding.
  if (!recorded("loadPlan", json::array({model, force, preserveDraft, std::llround(deadline - clock_.now())}),
                then))
    real_.models.loadPlan(model, force, preserveDraft, deadline, std::move(then));
}

void RecordingParts::load(const std::string& model) {
  if (!recorded("load", json::array({model}))) real_.models.load(model);
}

void RecordingParts::eject(const std::optional<std::string>& model) {
  // Ejecting without naming a model records [null], which keeps it apart from a named eject, such
  // as ["m"], and keeps the argument in its place.
  if (!recorded("eject", json::array({model ? json(*model) : json()}))) real_.models.eject(model);
}

void RecordingParts::save(const std::string& model, bool load) {
  // `load` is the flag here, not the method of that name. Saving with it set is recorded as a
  // single "save" entry, for example ["m",true], with no "load" entry beside it, since the
  // recorder does not call its own load().
  if (!recorded("save", json::array({model, load}))) real_.models.save(model, load);
}

void RecordingParts::adopt(const std::string& model, const std::string& profile) {
  if (!recorded("adopt", json::array({model, profile}))) real_.models.adopt(model, profile);
}

void RecordingParts::measure(const std::string& model) {
  if (!recorded("measure", json::array({model}))) real_.models.measure(model);
}

void RecordingParts::setEngine(const std::string& model, const std::string& engine) {
  if (!recorded("setEngine", json::array({model, engine}))) real_.models.setEngine(model, engine);
}

void RecordingParts::loadEngines() {
  if (!recorded("loadEngines", json::array())) real_.models.loadEngines();
}

void RecordingParts::newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) {
  // The device is recorded in its own encoded form, or as null when none was chosen, so the array
  // has two elements in both cases.
  if (!recorded("newConfig", json::array({model, gpu ? gpu->encoded() : json()})))
    real_.models.newConfig(model, gpu);
}

// Its completion waits on the run's outcome, which a recorded run never has: it is not run.
void RecordingParts::runSequence(std::vector<std::vector<std::string>> steps,
                                 std::optional<NativeRuntimeTarget> native,
                                 std::optional<std::string> rereadPlan, std::function<void()> then) {
  // The steps stay nested, one array of words for each step. A missing target or plan is written
  // as null to keep the positions fixed: one step "a b" with neither gives
  // [[["a","b"]],null,null].
  if (!recorded("runSequence", json::array({steps, native ? native->encoded() : json(),
                                            rereadPlan ? json(*rereadPlan) : json()})))
    real_.status.runSequence(std::move(steps), std::move(native), std::move(rereadPlan), std::move(then));
}

void RecordingParts::folder(std::vector<std::string> options) {
  // The options are a single argument, so they are recorded as an array inside the argument array:
  // "a" and "b" give [["a","b"]]. externalAPI and node below are recorded in the same form.
  if (!recorded("folder", json::array({options}))) real_.settings.folder(std::move(options));
}

void RecordingParts::addFolder() {
  if (!recorded("addFolder", json::array())) real_.settings.addFolder();
}

void RecordingParts::externalAPI(std::vector<std::string> options) {
  if (!recorded("externalAPI", json::array({options}))) real_.settings.externalAPI(std::move(options));
}

void RecordingParts::node(std::vector<std::string> options) {
  if (!recorded("node", json::array({options}))) real_.settings.node(std::move(options));
}

void RecordingParts::loadRemoteComfy() {
  if (!recorded("loadRemoteComfy", json::array())) real_.settings.loadRemoteComfy();
}

void RecordingParts::addRemoteComfy(const std::string& id, const std::string& url, const std::string& name,
                                    const std::string& authEnv) {
  if (!recorded("addRemoteComfy", json::array({id, url, name, authEnv})))
    real_.settings.addRemoteComfy(id, url, name, authEnv);
}

void RecordingParts::runRemoteComfyMutation(DailyCLI tool, std::vector<std::string> args) {
  // The tool is left out of the record, so an entry shows the words to be run but not which tool
  // would run them. The tool is handed over only when the call is passed on.
  if (!recorded("runRemoteComfyMutation", json::array({args})))
    real_.settings.runRemoteComfyMutation(std::move(tool), std::move(args));
}

bool RecordingParts::relocateIfChanged() {
  // When the action is only recorded the answer is false, that is, nothing was relocated, and the
  // real shell is not asked. Just a passed-on call can return true, because && evaluates the right
  // side only after recorded() has returned false.
  return !recorded("relocateIfChanged", json::array()) && real_.shell.relocateIfChanged();
}

void RecordingParts::refresh(double timeout) {
  if (!recorded("refresh", json::array({seconds(timeout)}))) real_.shell.refresh(timeout);
}

void RecordingParts::reloadModels(bool refreshInventory, double timeout) {
  if (!recorded("reloadModels", json::array({refreshInventory, seconds(timeout)})))
    real_.shell.reloadModels(refreshInventory, timeout);
}

void RecordingParts::initMetalHome(const std::string& home, const std::string& bundle,
                                   std::function<void(std::optional<std::string>)> done) {
  // `done` is not given to recorded(): it expects a result, which a recorded call does not have.
  // It stays uncalled even when `complete` is set, so a test that needs what follows it has to
  // pass this action on.
  if (!recorded("initMetalHome", json::array({home, bundle})))
    real_.shell.initMetalHome(home, bundle, std::move(done));
}

void RecordingParts::setPort(std::int64_t port, double timeout) {
  // The port is an integer already and is recorded unchanged; just the timeout goes through
  // seconds(), so port 8000 with 5.0 gives [8000,5].
  if (!recorded("setPort", json::array({port, seconds(timeout)}))) real_.agents.setPort(port, timeout);
}

}  // namespace store
