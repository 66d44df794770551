/*
 * Ties the application's state together for the Qt screens: it builds the shell, image, agents,
 * settings and models parts, hands them closures over the store, and reads the runtime's status in
 * the background. Start-up goes from locate to the first refresh and then to the GPU, model and
 * ComfyUI reads; later a timer repeats the refresh. A reading carries generation tokens taken on
 * the owning thread, and publishRefresh drops one whose token no longer applies. Published values
 * kept here change through publish, which runs the observers and gathers changes into one queued
 * signal. Jobs must end before the members they use are destroyed.
 */
#include "store/daily_model.h"
#include "store/store_parts.h"
#include "store/store_properties.h"
#include "store/store_state.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "client/daemon_client.h"
#include "configs/config_store.h"
#include "embedded/embedded_runtime.h"
#include "image/image_choice.h"
#include "l10n/localized.h"
#include "pages/dashboard_figures.h"
#include "placement/metal_budget.h"
#include "records/outside_json.h"
#include "records/shown_text.h"
#include "records/texts.h"
#include "runtime/zunor_paths.h"
#include "store/agents_model.h"
#include "store/app_info.h"
#include "store/daily_model_background.h"
#include "store/image_model.h"
#include "store/message_bound.h"
#include "store/models_model.h"
#include "store/queued_call.h"
#include "store/setting_values.h"
#include "store/settings_model.h"
#include "store/shell_model.h"

namespace store {

namespace {

const QString selectedNativeRuntimeKey = QStringLiteral("selectedNativeRuntime");

// The token is copied into the closure, so the check stays usable after the caller's reference has
// gone, for instance inside a call that polls it while it waits.
std::function<bool()> stopCheck(const std::stop_token& stop) {
  return [stop] { return stop.stop_requested(); };
}

// The client of the runner's own socket, else of the default data root.
DaemonClient serviceOf(const DailyCLI& cli, const Environment& environment) {
  std::optional<std::string> socket = cli.daemonSocket();
  return socket ? DaemonClient(*socket, "operator", std::nullopt) : DaemonClient::standard(environment);
}

// The operation the service runs now on the language model's lane (started by this application or
// another client): nothing when none runs or the service's answers cannot tell.
std::optional<ServiceOperation> readServiceOperation(const StoreEnv& env, const DailyCLI& cli,
                                                     double deadline, const Environment& environment,
                                                     const std::stop_token& stop) {
  if (deadline <= env.now()) return std::nullopt;
  const DaemonClient client = serviceOf(cli, environment);
  // The doctor's answer comes from the journal alone: no probe of the machine, which the status's
  // observation makes, holds it up.
  auto doctor = env.call(client, "doctor", nlohmann::json::object(), deadline, stopCheck(stop));
  if (!doctor) return std::nullopt;
  return ServiceOperation::fromDoctor(*doctor, env.wallClock());
}

bool phaseIsLoadingOrStopping(const std::optional<DailyStatus>& status) {
  if (!status) return false;
  DailyPhase phase = status->phase();
  return phase == DailyPhase::loading || phase == DailyPhase::stopping;
}

}  // namespace

// Where the first refresh waits, once its status is handed over, for that status to be drawn.
class FirstStatusDrawn {
 public:
  // The flag is set under the lock that wait holds while it tests it, so an opening that comes
  // before the wait, or just as it begins, is not lost. The notification follows after the unlock,
  // so the woken thread need not block on the mutex again.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // False when stopped first.
  bool wait(std::stop_token stop) {
    // The stop token wakes the wait as well, which is why the condition variable is the _any kind:
    // the plain one has no wait that takes a token. The answer is the flag's value, so a stop that
    // comes after open still gives true.
    std::unique_lock lock(mutex_);
    return opened_.wait(lock, stop, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any opened_;
  bool open_ = false;
};

// What the background part of a refresh hands back.
struct DailyModel::RefreshReading {
  // The target and the two tokens are taken on the store's thread before the job starts.
  // publishRefresh compares them with the present ones, so a reading of a runtime since replaced
  // is not shown.
  std::optional<NativeRuntimeTarget> target;
  StatusObservations::Token generation{0};
  ClientReads::Token clientGeneration{0};
  double deadline = 0;
  bool metalOnly = false;
  // The first refresh at start-up: the status goes alone and is handed over before the rest is read.
  bool statusFirst = false;
  // Set for the first refresh alone. It is shared because the callback that opens it may be run
  // after the job has been stopped and its reading dropped.
  std::shared_ptr<FirstStatusDrawn> statusDrawn;
  CommandResult status;
  CommandResult clients;
  std::optional<nlohmann::json> metal;
  CalibrationObservation calibration{CalibrationReservations::unknown()};
  std::optional<std::string> unreachable;
  std::optional<ServiceOperation> serviceOperation;
};

// The closures look members up when they run, so the shell's may name image_ and settings_ before
// those exist, provided nothing calls them until then. References such as shell and image below
// are bound at once: shell_ must be made before image_, and image_ before settings_.
DailyModel::DailyModel(Dependencies dependencies, bool observing, std::optional<std::string> imageHome,
                       QObject* parent)
    : QObject(parent),
      dependencies_(std::move(dependencies)),
      env_(dependencies_.env ? *dependencies_.env : StoreEnv::real()),
      environment_(dependencies_.environment ? *dependencies_.environment : processEnvironment()),
      configMemo_(std::make_shared<ConfigReadMemo>()),
      executor_(dependencies_.executorIdleLimit),
      statusState_(std::make_unique<StatusState>()),
      configsState_(std::make_unique<ConfigsState>()) {
  // Qt needs the type registered before a `changed` signal can carry it through a queued
  // connection.
  qRegisterMetaType<DailyModel::Changes>();
  QSettings& defaults = settings();
  configsState_->recentConfigs_ = listSetting(defaults.value(QStringLiteral("recentConfigurations")));
  imageHome_ = imageHome ? *imageHome : home();
  const StatusStore& status = *this;
  shell_ = std::make_unique<ShellModel>(ShellModel::Wiring{
      .selection = [this]() -> const std::optional<pages::Selection>& { return selection(); },
      .select = [this](std::optional<pages::Selection> value) { setSelection(std::move(value)); },
      .selectedConfig = [this] { return selectedConfig(); },
      .configLoadRefusal = [this](const std::string& name) { return configLoadRefusal(name); },
      .configOnline = [this](const std::string& name) { return configOnline(name); },
      .newConfig = [this](const std::string& model,
                          const std::optional<GPUDevice>& gpu) { newConfig(model, gpu); },
      .loadConfig = [this](const std::string& name, bool rebind) { loadConfig(name, rebind); },
      .loadedConfigName = [&status] { return status.loadedConfigName(); },
      .showImages = [this]() -> const bool& { return settings_->showImages(); },
      .setShowImages = [this](bool value) { settings_->setShowImages(value); },
      .comfyEnabled = [this]() -> const bool& { return settings_->comfyEnabled(); },
      .rows = [this]() -> const std::vector<ModelRow>& { return rows(); },
      .row = [this](const std::optional<std::string>& model) { return row(model); },
      .reloadModels = [this](bool refreshInventory,
                             double timeout) { reloadModels(refreshInventory, timeout); },
      .runner = [&status]() -> const std::optional<DailyCLI>& { return status.cli(); },
      .status = [&status]() -> const std::optional<DailyStatus>& { return status.status(); },
      .command = [&status]() -> const std::optional<std::string>& { return status.command(); },
      .statusError = [&status]() -> const std::optional<std::string>& { return status.statusError(); },
      .metalState = [&status]() -> const std::string& { return status.metalState(); },
      .metalModel = [&status]() -> const std::optional<std::string>& { return status.metalModel(); },
      .homeUnreadable = [this]() -> const bool& { return homeUnreadable(); },
      .loadRequest = [this]() -> const std::optional<LoadRequest>& { return loadRequest(); },
      .setLoadRequest = [this](std::optional<LoadRequest> value) { setLoadRequest(std::move(value)); },
      .relocateIfChanged = [this] { return relocateIfChanged(); },
      .refresh = [this](double timeout) { refresh(timeout); },
      .runSequence =
          [this](std::vector<std::vector<std::string>> steps, std::optional<NativeRuntimeTarget> native,
                 std::optional<std::string> rereadPlan, std::function<void()> then) {
            runSequence(std::move(steps), std::move(native), std::move(rereadPlan), std::move(then));
          },
      .canDeferEject = [this] { return canDeferEject(); },
      .eject = [this](const std::optional<std::string>& model) { eject(model); },
      .python = [this] { return pythonOverride(); },
      .initMetal =
          [](const std::string& homeFolder, const std::string& bundle,
             const std::optional<std::string>& python, const std::stop_token& stop) {
            return DailyCLI::initMetal(homeFolder, bundle, python, store_jobs::cancelHook(stop));
          },
      .switchHome = [this](const std::string& homeFolder,
                           std::function<void()> then) { switchHome(homeFolder, std::move(then)); },
      .image = [this]() -> const std::optional<ImageStatus>& { return image_->image(); },
      .imageAction = [this]() -> const std::optional<std::string>& { return image_->imageAction(); },
      .radeonOwnedByImage = [this] { return radeonOwnedByImage(); },
      .radeonStatusTitle = [this] { return radeonStatusTitle(); },
      .radeonEngineLoad = [this] { return radeonEngineLoad(); },
      .engineTitle = [](const std::string& id) { return ImageStore::engineTitle(id); },
      .canEjectRadeon = [this] { return canEjectRadeon(); },
      .ejectRadeon = [this] { ejectRadeon(); },
      .environment = [this]() -> const Environment& { return environment_; },
      .settings = [this]() -> QSettings& { return *dependencies_.settings; },
      .owner = *this,
      .tell = dependencies_.ui
                  ? std::function<void(const std::string&, const std::string&)>(
                        [this, ui = dependencies_.ui](const std::string& title, const std::string& text) {
                          // Out of the store's own call: the alert waits for its answer in an
                          // event loop of its own.
                          QMetaObject::invokeMethod(
                              this, [ui, title, text] { ui->tell(title, text); }, Qt::QueuedConnection);
                        })
                  : nullptr,
      .background =
          [this](ShellModel::Job job) {
            // A part's job hands back a closure and this second argument just runs it, so the part
            // can read in the background and write its result on the store's thread. The image,
            // agents and settings parts below are wired in the same way.
            background(std::move(job), [](std::function<void()> then) { then(); });
          },
      .onChanged = [this](QObject* context,
                          ShellModel::React react) { return onChanged(context, std::move(react)); },
      .actionHook = dependencies_.actionHook,
  });
  const ShellStore& shell = *shell_;
  image_ = std::make_unique<ImageModel>(ImageModel::Wiring{
      .env = env_,
      .imageHome = imageHome_,
      .runner = [&status]() -> const std::optional<DailyCLI>& { return status.cli(); },
      .command = [&status]() -> const std::optional<std::string>& { return status.command(); },
      .gpus = [&status]() -> const std::vector<GPUDevice>& { return status.gpus(); },
      .refresh = [this](double timeout) { refresh(timeout); },
      .languageModelLane =
          [this](std::optional<ImageStatus> reading) { return withLanguageModelLane(std::move(reading)); },
      .refusedWhileSilent = [this](Property where) { return refusedWhileSilent(where); },
      .select = [this](std::optional<pages::Selection> value) { setSelection(std::move(value)); },
      .environment = [&shell]() -> const Environment& { return shell.environment(); },
      .settings = [&shell]() -> QSettings& { return shell.settings(); },
      .confirm = [this](const std::string& message,
                        const std::string& informative) { return confirm(message, informative); },
      .menuAction = [this]() -> const std::optional<std::string>& { return menuAction(); },
      .fromMenu = [this](const std::string& title,
                         const std::function<void()>& action) { shell_->fromMenu(title, action); },
      .tellFailure = [this](const std::string& title, const std::string& text) { tellFailure(title, text); },
      // At start-up the image status is read once ComfyUI's is known (it may name the image
      // tool), rather than at the timer's fifth turn.
      .comfyRead =
          [this] {
            // firstReads_ goes from status to catalogue in startFirstReads and to done here, so
            // this image read happens once. A ComfyUI answer that comes before the catalogue step,
            // or after the first one, is passed over.
            if (firstReads_ != FirstReads::catalogue) return;
            firstReads_ = FirstReads::done;
            image_->loadImage(30);
          },
      .messageWritten =
          [this](const std::optional<std::string>& message) {
            if (message) shell_->noteRefusal(Property::imageMessage, *message);
          },
      .actionChanged = [this] { statusState_->observations_.outdate(); },
      .perform =
          [](const StoreEnv& env, const DailyCLI& cli, const std::vector<std::string>& words,
             const Environment& environment, const std::stop_token& stop) {
            return perform(env, cli, words, std::nullopt, 10, environment, stop);
          },
      .reads = overrunReads_,
      .metalRunLimit = dependencies_.metalRunLimit,
      .idleWaitLimit = dependencies_.idleWaitLimit,
      .background =
          [this](ImageModel::Job job) {
            background(std::move(job), [](std::function<void()> then) { then(); });
          },
      .post = [this](std::function<void()> call) { queuedCall(this, std::move(call)); },
      .changed =
          [this](Property property) {
            mark(property);
            if (dependencies_.changeHook) dependencies_.changeHook(*this, property);
          },
      .onChanged = [this](QObject* context,
                          ImageModel::React react) { return onChanged(context, std::move(react)); },
      .actionHook = dependencies_.actionHook,
  });
  agents_ = std::make_unique<AgentsModel>(AgentsModel::Wiring{
      .env = env_,
      .runner = [&status]() -> const std::optional<DailyCLI>& { return status.cli(); },
      .nativeRuntime = [&status]() -> const std::optional<NativeRuntimeTarget>& {
        return status.nativeRuntime();
      },
      .status = [&status]() -> const std::optional<DailyStatus>& { return status.status(); },
      .statusError = [&status]() -> const std::optional<std::string>& { return status.statusError(); },
      .environment = [&shell]() -> const Environment& { return shell.environment(); },
      .settings = [&shell]() -> QSettings& { return shell.settings(); },
      .resources = [this]() -> const std::optional<std::string>& { return dependencies_.resources; },
      .executor = [this]() -> BlockingExecutor& { return executor_; },
      .perform =
          [](const StoreEnv& env, const DailyCLI& cli, const std::vector<std::string>& words,
             const Environment& environment, const std::stop_token& stop) {
            return perform(env, cli, words, std::nullopt, 10, environment, stop);
          },
      .background =
          [this](AgentsModel::Job job) {
            background(std::move(job), [](std::function<void()> then) { then(); });
          },
      .changed =
          [this](Property property) {
            mark(property);
            if (dependencies_.changeHook) dependencies_.changeHook(*this, property);
          },
      .onChanged = [this](QObject* context,
                          AgentsModel::React react) { return onChanged(context, std::move(react)); },
      .actionHook = dependencies_.actionHook,
  });
  const ImageStore& image = *image_;
  settings_ = std::make_unique<SettingsModel>(SettingsModel::Wiring{
      .env = env_,
      .runner = [&status]() -> const std::optional<DailyCLI>& { return status.cli(); },
      .status = [&status]() -> const std::optional<DailyStatus>& { return status.status(); },
      .command = [&status]() -> const std::optional<std::string>& { return status.command(); },
      .output = [this](std::string text) { setOutput(std::move(text)); },
      .loadGPUs = [this](bool reloadPlans, double timeout) { loadGPUs(reloadPlans, timeout); },
      .reloadModels = [this](bool refreshInventory,
                             double timeout) { reloadModels(refreshInventory, timeout); },
      .select = [this](std::optional<pages::Selection> value) { setSelection(std::move(value)); },
      .comfy = [&image]() -> const std::optional<ComfyStatus>& { return image.comfy(); },
      .image = [&image]() -> const std::optional<ImageStatus>& { return image.image(); },
      .imageMessage = [&image]() -> const std::optional<std::string>& { return image.imageMessage(); },
      .imageAction = [&image]() -> const std::optional<std::string>& { return image.imageAction(); },
      .imageTool = [this] { return image_->imageTool(); },
      .imageCommand =
          [this](std::string title, std::vector<std::string> arguments) {
            image_->imageCommand(std::move(title), std::move(arguments));
          },
      .loadComfy = [this](std::vector<std::string> servers,
                          double timeout) { image_->loadComfy(std::move(servers), timeout); },
      .remoteComfyServers = [this]() -> const std::vector<RemoteComfyServer>& {
        return image_->remoteComfy().remoteComfyServers();
      },
      .remoteComfyError = [this]() -> const std::optional<std::string>& {
        return image_->remoteComfy().remoteComfyError();
      },
      .remoteComfyBusy = [this]() -> const bool& { return image_->remoteComfy().remoteComfyBusy(); },
      .remoteComfyTool = [this] { return image_->remoteComfy().remoteComfyTool(); },
      .loadRemoteComfy = [this] { image_->remoteComfy().loadRemoteComfy(); },
      .addRemoteComfy =
          [this](const std::string& id, const std::string& url, const std::string& name,
                 const std::string& authEnv) {
            image_->remoteComfy().addRemoteComfy(id, url, name, authEnv);
          },
      .runRemoteComfyMutation =
          [this](DailyCLI tool, std::vector<std::string> args) {
            image_->remoteComfy().runRemoteComfyMutation(std::move(tool), std::move(args));
          },
      .environment = [&shell]() -> const Environment& { return shell.environment(); },
      .settings = [&shell]() -> QSettings& { return shell.settings(); },
      .chooseFolder = dependencies_.ui ? std::function<std::optional<std::string>(const std::string&)>(
                                             [ui = dependencies_.ui](const std::string& acceptLabel) {
                                               return ui->chooseFolder(acceptLabel);
                                             })
                                       : nullptr,
      .perform =
          [](const StoreEnv& env, const DailyCLI& cli, const std::vector<std::string>& words,
             const Environment& environment, const std::stop_token& stop) {
            return perform(env, cli, words, std::nullopt, 10, environment, stop);
          },
      .background =
          [this](SettingsModel::Job job) {
            background(std::move(job), [](std::function<void()> then) { then(); });
          },
      .changed =
          [this](Property property) {
            mark(property);
            if (dependencies_.changeHook) dependencies_.changeHook(*this, property);
          },
      .onChanged = [this](QObject* context,
                          SettingsModel::React react) { return onChanged(context, std::move(react)); },
      .actionHook = dependencies_.actionHook,
  });
  // Unlike the other parts, this one posts to the executor and not through background: such a job
  // returns nothing, so the part has to bring its own result back to the store's thread.
  models_ = std::make_unique<ModelsModel>(ModelsModel::Wiring{
      .changed =
          [this](Property property) {
            mark(property);
            if (dependencies_.changeHook) dependencies_.changeHook(*this, property);
          },
      .offThread = [this](std::function<void(std::stop_token)> job) { executor_.post(std::move(job)); },
      .onChanged = [this](QObject* context,
                          ModelsModel::React react) { return onChanged(context, std::move(react)); },
      .status = [&status]() -> const std::optional<DailyStatus>& { return status.status(); },
      .command = [&status]() -> const std::optional<std::string>& { return status.command(); },
      .output = [&status]() -> const std::string& { return status.output(); },
      .metalState = [&status]() -> const std::string& { return status.metalState(); },
      .metalModel = [&status]() -> const std::optional<std::string>& { return status.metalModel(); },
      .gpus = [&status]() -> const std::vector<GPUDevice>& { return status.gpus(); },
      .canStart = [this] { return canStart(); },
      .canStop = [this] { return canStop(); },
      .canDeferEject = [this] { return canDeferEject(); },
      .canLoadOwner =
          [this](bool metal, const std::optional<NativeRuntimeTarget>& target,
                 const std::optional<std::string>& reloadingMetalModel) {
            return canLoadOwner(metal, target, reloadingMetalModel);
          },
      .calibrationStartRefusal = [this] { return calibrationStartRefusal(); },
      .isLoading = [this](const std::string& model) { return isLoading(model); },
      .isRunning = [this](const std::string& model) { return isRunning(model); },
      .ownsModel = [this](const std::string& model) { return ownsModel(model); },
      .calibrationRefusal = [this](
                                const PlacementPlan& plan,
                                const ModelSettings& settings) { return calibrationRefusal(plan, settings); },
      .drafts = [this]() -> const DraftMap& { return drafts(); },
      .setDrafts = [this](DraftMap value) { setDrafts(std::move(value)); },
      .configs = [this]() -> const ConfigStore& { return configs(); },
      .configsRevision = [this] { return configsRevision(); },
      .configsChangedSince = [this](std::int64_t revision) { return configsChangedSince(revision); },
      .select = [this](std::optional<pages::Selection> value) { setSelection(std::move(value)); },
      .newConfig = [this](const std::string& model,
                          const std::optional<GPUDevice>& gpu) { newConfig(model, gpu); },
      .folders = [this]() -> const std::vector<ModelFolder>& { return settings_->folders(); },
      .folderListError = [this]() -> const std::optional<std::string>& {
        return settings_->folderListError();
      },
      .externalAPIs = [this]() -> const std::vector<ExternalAPI>& { return settings_->externalAPIs(); },
      .clients = [this]() -> const std::optional<ClientSettings>& { return agents_->clients(); },
      .agentSettings = [this] { return agentSettings(); },
      .load = [this](const std::string& model) { load(model); },
      .eject = [this](const std::optional<std::string>& model) { eject(model); },
      .save = [this](const std::string& model, bool thenLoad) { save(model, thenLoad); },
      .adopt = [this](const std::string& model, const std::string& profile) { adopt(model, profile); },
      .measure = [this](const std::string& model) { measure(model); },
      .setEngine = [this](const std::string& model, const std::string& engine) { setEngine(model, engine); },
      .loadEngines = [this] { loadEngines(); },
      .loadPlan =
          [this](const std::string& model, bool force, bool preserveDraft, double deadline,
                 std::function<void()> then) {
            loadPlan(model, force, preserveDraft, deadline, std::move(then));
          },
  });
  // Last, because with no embedded runtime the whole of locate and the start of the first refresh
  // can run inside this call and use the parts made above.
  startUp(observing);
}

// A first refresh may still be waiting for its status to be drawn. That wait takes the job's stop
// token, so it can end without a frame ever being drawn.
DailyModel::~DailyModel() {
  // Jobs hold a pointer to the store: end them before anything else goes.
  executor_.stop();
  // Nobody owns the embedded service once its store has gone.
  if (embeddedDaemon_) embeddedDaemon_->terminate();
}

Parts::Parts(DailyModel& store)
    : object(store),
      models(store.modelsModel()),
      configs(store),
      status(store),
      agents(store.agents()),
      settings(store.settingsModel()),
      shell(store.shell()),
      image(store.imageModel()) {}

// Qt drops the connection when either the store or `context` is destroyed, so a reaction that uses
// `context` needs no disconnect of its own. It runs once for a gathered set of changes, not once
// for each property.
QMetaObject::Connection DailyModel::onChanged(QObject* context, std::function<void()> react) {
  return connect(this, &DailyModel::changed, context, [react = std::move(react)] { react(); });
}

QMetaObject::Connection DailyModel::onChanged(QObject* context, std::function<void(Changes)> react) {
  return connect(this, &DailyModel::changed, context, std::move(react));
}

// What the status' part declares of the image concern.
void DailyModel::loadComfy(std::vector<std::string> servers, double timeout) {
  image_->loadComfy(std::move(servers), timeout);
}

void DailyModel::ejectEngine(const std::string& id) { image_->ejectEngine(id); }

bool DailyModel::confirm(const std::string& message, const std::string& informative) {
  assertMainThread();
  return dependencies_.ui && dependencies_.ui->confirm(message, informative);
}

// Setters.

namespace {

// Messages of tools and of the service reach the screens only through these
// properties: each is bounded here, once, whatever path it came by (a concern's own object bounds
// its own).
bool isOutsideText(DailyModel::Property property) {
  using P = DailyModel::Property;
  // Properties left out here are stored at full length. A new property that can hold a tool's or
  // the service's text has to be added by hand, as nothing in its type tells it apart.
  switch (property) {
    case P::statusError:
    case P::gpuError:
    case P::ejectRefusal:
    case P::configsError:
    case P::configRefusals:
    case P::loadFailures:
      return true;
    default:
      return false;
  }
}

void bound(std::string& text, const char* where) { text = records::shownText(text, where, messageBound); }
void bound(std::optional<std::string>& text, const char* where) {
  if (text) bound(*text, where);
}
void bound(DailyModel::TextMap& texts, const char* where) {
  for (auto& [key, text] : texts) bound(text, where);
}
// shown is compiled for the types of the published fields kept here, among them ones that hold no
// text. This overload takes those and does nothing; the ones above win for text, because an exact
// non-template match is preferred.
template <class T>
void bound(T&, const char*) {}

// The test is made at run time on the property, not on the type: command and statusError are both
// optional texts, but of the two just statusError is bounded.
template <class T>
T shown(DailyModel::Property property, const char* where, T value) {
  if (isOutsideText(property)) bound(value, where);
  return value;
}

}  // namespace

// Getters and setters. A published property's setter bounds a message from outside, compares
// with the old value, runs the property's observer and marks the change.
// A concern with an object of its own keeps its state and writes it itself: the store hands the
// part's getters and the fixtures' setters on to it.
#define STORE_PUBLISHED(key, name, Name, Type, state) STORE_PUBLISHED_IN_##state(key, name, Name, Type, state)
// For a row with the name statusError, the setter name StatusError and the state statusState_,
// this gives statusError(), which returns statusState_->statusError_, and setStatusError(value),
// which bounds the value and passes it to publish with Property::statusError. The names of row,
// enumerator and field therefore have to agree.
#define STORE_PUBLISHED_FIELD(key, name, Name, Type, state)                                \
  const Type& DailyModel::name() const { return state->name##_; }                          \
  void DailyModel::set##Name(Type value) {                                                 \
    publish(Property::name, state->name##_, shown(Property::name, key, std::move(value))); \
  }
#define STORE_PUBLISHED_OBJECT(key, name, Name, Type, object)     \
  const Type& DailyModel::name() const { return object->name(); } \
  void DailyModel::set##Name(Type value) { object->set##Name(std::move(value)); }
// The state's own name is pasted onto STORE_PUBLISHED_IN_ to pick the form, so a property held in
// a new state member needs a line here and its #undef below, or the expansion fails to compile.
#define STORE_PUBLISHED_IN_statusState_ STORE_PUBLISHED_FIELD
#define STORE_PUBLISHED_IN_configsState_ STORE_PUBLISHED_FIELD
#define STORE_PUBLISHED_IN_agents_ STORE_PUBLISHED_OBJECT
#define STORE_PUBLISHED_IN_settings_ STORE_PUBLISHED_OBJECT
#define STORE_PUBLISHED_IN_models_ STORE_PUBLISHED_OBJECT
#define STORE_PUBLISHED_IN_image_ STORE_PUBLISHED_OBJECT
// The remote ComfyUI servers' object is the image concern's.
#define STORE_PUBLISHED_IN_remoteComfy_(key, name, Name, Type, object)          \
  const Type& DailyModel::name() const { return image_->remoteComfy().name(); } \
  void DailyModel::set##Name(Type value) { image_->remoteComfy().set##Name(std::move(value)); }
// The setters made here use publish, a template defined further down. It is instantiated for their
// field types from this file, so its definition has to stay in it.
STORE_PUBLISHED_PROPERTIES(STORE_PUBLISHED)
#undef STORE_PUBLISHED_IN_statusState_
#undef STORE_PUBLISHED_IN_configsState_
#undef STORE_PUBLISHED_IN_agents_
#undef STORE_PUBLISHED_IN_settings_
#undef STORE_PUBLISHED_IN_image_
#undef STORE_PUBLISHED_IN_remoteComfy_
#undef STORE_PUBLISHED_IN_models_
#undef STORE_PUBLISHED_OBJECT
#undef STORE_PUBLISHED_FIELD
#undef STORE_PUBLISHED

#define STORE_UNPUBLISHED(name, Name, Type, state) STORE_UNPUBLISHED_IN_##state(name, Name, Type, state)
#define STORE_UNPUBLISHED_FIELD(name, Name, Type, state)          \
  const Type& DailyModel::name() const { return state->name##_; } \
  void DailyModel::set##Name(Type value) { store(state->name##_, std::move(value)); }
#define STORE_UNPUBLISHED_OBJECT(name, Name, Type, object)        \
  const Type& DailyModel::name() const { return object->name(); } \
  void DailyModel::set##Name(Type value) { object->set##Name(std::move(value)); }
#define STORE_UNPUBLISHED_IN_statusState_ STORE_UNPUBLISHED_FIELD
#define STORE_UNPUBLISHED_IN_configsState_ STORE_UNPUBLISHED_FIELD
#define STORE_UNPUBLISHED_IN_settings_ STORE_UNPUBLISHED_OBJECT
#define STORE_UNPUBLISHED_IN_agents_ STORE_UNPUBLISHED_OBJECT
#define STORE_UNPUBLISHED_IN_models_ STORE_UNPUBLISHED_OBJECT
#define STORE_UNPUBLISHED_IN_image_ STORE_UNPUBLISHED_OBJECT
STORE_UNPUBLISHED_PROPERTIES(STORE_UNPUBLISHED)
#undef STORE_UNPUBLISHED_IN_statusState_
#undef STORE_UNPUBLISHED_IN_configsState_
#undef STORE_UNPUBLISHED_IN_settings_
#undef STORE_UNPUBLISHED_IN_agents_
#undef STORE_UNPUBLISHED_IN_models_
#undef STORE_UNPUBLISHED_IN_image_
#undef STORE_UNPUBLISHED_OBJECT
#undef STORE_UNPUBLISHED_FIELD
#undef STORE_UNPUBLISHED

// Which read each shown value came from, as counts (the bench's dumps, the tests).
std::int64_t DailyModel::observationGeneration() const {
  return statusState_->observations_.latest().count();
}
std::optional<std::int64_t> DailyModel::statusGeneration() const {
  if (!statusState_->statusRead_) return std::nullopt;
  return statusState_->statusRead_->count();
}
std::optional<std::int64_t> DailyModel::legacyRebindAttemptGeneration() const {
  if (!statusState_->legacyRebindAttempt_) return std::nullopt;
  return statusState_->legacyRebindAttempt_->count();
}
std::int64_t DailyModel::inventoryGeneration() const { return statusState_->inventory_.latest().count(); }
std::int64_t DailyModel::modelReadGeneration() const { return models_->modelReadGeneration(); }
std::int64_t DailyModel::configReadGeneration() const { return configsState_->configReads_.latest().count(); }
std::int64_t DailyModel::unregisteredReadGeneration() const { return image_->unregisteredReadGeneration(); }

// Q_ASSERT is compiled out wherever QT_NO_DEBUG is set, the test builds among them: this check is
// kept where the build asks for it.
void DailyModel::assertMainThread() const {
#ifdef ZUNOR_THREAD_CHECKS
  // qFatal ends the process, so a use from the wrong thread stops at the place it was made rather
  // than showing up later as a torn value.
  if (QThread::currentThread() != thread()) qFatal("DailyModel: used off the thread that owns it");
#endif
}

template <class T>
void DailyModel::store(T& field, T value) {
  assertMainThread();
  field = std::move(value);
}

namespace {
// Fewer are freed at once in less than a tenth of a millisecond.
constexpr std::size_t retiredOffThread = 256;
}  // namespace

// The new value is in its field before anything else runs, so the hook and the observers find the
// present state there, and an observer that needs the former one is given `old`. Observers may
// call other setters and so enter publish again; a nested change is marked into the same pending
// set.
template <class T>
void DailyModel::publish(Property property, T& field, T value) {
  assertMainThread();
  T old = std::exchange(field, std::move(value));
  bool changed = false;
  // Two reads of the configurations compare by their texts: an edit of one of thousands costs
  // the interface thread no walk through the others.
  if constexpr (std::is_same_v<T, ConfigStore>)
    changed = old.differs(field);
  else
    changed = !(old == field);
  if (changed) {
    mark(property);
    if (dependencies_.changeHook) dependencies_.changeHook(*this, property);
  }
  // The observers run on every assignment and compare for themselves.
  if constexpr (std::is_same_v<T, std::optional<NativeRuntimeTarget>>) {
    // The first two branches go by type alone, without asking for the property: a second published
    // value of type std::optional<NativeRuntimeTarget> or std::optional<DailyStatus> would run
    // these observers too. The branches for plain and optional texts test the property, as several
    // can share those types.
    observeNativeRuntime(old);
  } else if constexpr (std::is_same_v<T, std::optional<DailyStatus>>) {
    observeStatus(old);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (property == Property::statusError) observeStatusError(old);
    if (property == Property::serviceError) observeServiceError(old);
    // The refusals of the image engines and of Eject are written to their own messages: a menu's
    // action tells them as it tells a refusal in the output.
    if (property == Property::ejectRefusal && field) shell_->noteRefusal(property, *field);
    if (property == Property::command) observeBusyText(old, field);
  } else if constexpr (std::is_same_v<T, DraftMap>) {
    if (property == Property::drafts) observeDrafts();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (property == Property::output) shell_->noteRefusal(property, field);
  } else if constexpr (std::is_same_v<T, ConfigStore>) {
    // This has to come before the move below, which empties the old list: the names that differ
    // are worked out by comparing it with the new one.
    if (changed) noteConfigsChange(old);
    // Thousands of configurations take milliseconds to free: the list replaced is freed off the
    // interface thread, so that an edit of one costs the pages no more for a longer list.
    if (old.configurations.size() >= retiredOffThread)
      executor_.post([retired = std::make_shared<ConfigStore>(std::move(old))](std::stop_token) {});
  }
}

namespace {
// Views read what changed within a few changes; one that missed more reads every name again.
constexpr std::size_t changesKept = 16;
}  // namespace

// The entry pairs the new revision with the names that differ between the old list and the one
// already in configs_. Braces evaluate from left to right, so the count is raised first. Past 16
// entries the oldest goes.
void DailyModel::noteConfigsChange(const ConfigStore& old) {
  auto& state = *configsState_;
  state.configsChanges_.push_back({++state.configsRevision_, old.changedNames(state.configs_)});
  if (state.configsChanges_.size() > changesKept) state.configsChanges_.pop_front();
}

std::int64_t DailyModel::configsRevision() const { return configsState_->configsRevision_; }

// Lists the names changed after `revision`, sorted and without repeats. An empty list means
// nothing changed; no value means the caller has to read everything again.
std::optional<std::vector<std::string>> DailyModel::configsChangedSince(std::int64_t revision) const {
  const auto& changes = configsState_->configsChanges_;
  if (revision == configsState_->configsRevision_) return std::vector<std::string>{};
  // The kept entries must join up with the caller's revision. With revisions 5 to 20 kept, a
  // caller at 4 is served, since 5 is not above 4 + 1; a caller at 3 is not, since revision 4 is
  // gone. A revision ahead of the store's cannot be one it gave out, and is answered the same way.
  if (revision > configsState_->configsRevision_ || changes.empty() ||
      changes.front().revision > revision + 1)
    return std::nullopt;
  std::vector<std::string> names;
  for (const auto& change : changes)
    if (change.revision > revision) names.insert(names.end(), change.names.begin(), change.names.end());
  // A name edited in several revisions occurs several times; std::unique drops neighbours alone,
  // hence the sort first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::int64_t DailyModel::rowsRevision() const { return models_->rowsRevision(); }

std::optional<std::vector<std::size_t>> DailyModel::rowsChangedSince(std::int64_t revision) const {
  return models_->rowsChangedSince(revision);
}

// Gathers changes until the event loop gets to deliver them. The first mark into an empty set
// queues the delivery, and later ones just join the set, so three properties changed in a row give
// one `changed` signal with three entries.
void DailyModel::mark(Property property) {
  if (pending_.empty()) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // The set is emptied before the signal goes out: a slot that changes a property then
          // finds it empty and queues a delivery of its own.
          Changes changes = std::exchange(pending_, Changes{});
          if (!changes.empty()) emit changed(changes);
        },
        Qt::QueuedConnection);
  }
  pending_.insert(property);
}

// Observers.

void DailyModel::observeNativeRuntime(const std::optional<NativeRuntimeTarget>& old) {
  // Runs on each assignment, with the new target already in place. Two absent targets, or two of
  // the same controller, keep the status; otherwise status, error and client settings are of
  // another controller and are dropped.
  const auto& now = statusState_->nativeRuntime_;
  if (old != now) statusState_->observations_.outdate();
  bool keep = (!old && !now) || (old && now && now->sameController(*old));
  if (!keep) {
    setStatus(std::nullopt);
    setStatusError(std::nullopt);
    agents_->forgetClients(true);
  }
  // Not stored for a Mac-GPU-only home, nor during switchHome, which clears the target: the remove
  // below would otherwise erase the selection kept in the settings.
  if ((!statusState_->cli_ || !statusState_->cli_->metalOnly) && !statusState_->switchingHome_) {
    if (now) {
      std::string bytes = now->encoded().dump();
      settings().setValue(selectedNativeRuntimeKey, QByteArray(bytes.data(), qsizetype(bytes.size())));
    } else {
      settings().remove(selectedNativeRuntimeKey);
    }
  }
}

void DailyModel::observeStatus(const std::optional<DailyStatus>& old) {
  const auto& now = statusState_->status_;
  if (!now) setCalibrationObservation(CalibrationObservation(CalibrationReservations::unknown()));
  auto fields = [](const std::optional<DailyStatus>& s) {
    using Fields =
        std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                   std::optional<std::string>, std::optional<std::string>, std::vector<std::string>>;
    if (!s) return Fields{};
    return Fields{s->health, s->operation, s->ownerState, s->pending, s->model, s->problems};
  };
  // A rebind attempt is remembered for the state it was made in. A change in one of these six
  // values forgets it, while a new status that differs elsewhere, in its load for instance, does
  // not.
  if (fields(old) != fields(now)) statusState_->legacyRebindAttempt_.reset();
  // Worked out again from the raw reading and not from the value shown, which may already read
  // "llm": withLanguageModelLane passes on anything but an idle reading, so a lane once shown
  // could not go away.
  if (image_->imageReading()) setImage(withLanguageModelLane(image_->imageReading()));
}

// statusError_ decides in withLanguageModelLane whether the status counts, so the image status is
// worked out again here too. publishRefresh sets the status first and clears the error after, and
// it is this second pass that then shows the lane.
void DailyModel::observeStatusError(const std::optional<std::string>& old) {
  if (old != statusState_->statusError_) statusState_->legacyRebindAttempt_.reset();
  if (image_->imageReading()) setImage(withLanguageModelLane(image_->imageReading()));
}

void DailyModel::observeServiceError(const std::optional<std::string>& old) {
  // Goes on only when an error has just turned into none; a new silence, or a silence worded anew,
  // ends here.
  if (!old || statusState_->serviceError_) return;
  // The service answers again: recommendations that could not be read are read again now, so a
  // notice of its silence goes with the silence rather than at the read's next turn.
  std::vector<std::string> models, configurations;
  for (const auto& [id, calibration] : calibrations())
    if (calibration.status == "unavailable") models.push_back(id);
  for (const auto& [name, calibration] : configsState_->configCalibrations_)
    if (calibration.status == "unavailable") configurations.push_back(name);
  // Forced, as there is a calibration already, and with the draft preserved, so that what the user
  // is editing is not lost to this reread.
  for (const auto& id : models) loadPlan(id, true, true, env_.now() + 60);
  for (const auto& name : configurations) loadConfigCalibration(name);
  if (!silentRefusal_) return;
  // A message is cleared just when it is still the one refusedWhileSilent wrote; one written since
  // is about something else and stays.
  if (image_->imageMessage() == silentRefusal_) setImageMessage(std::nullopt);
  if (statusState_->ejectRefusal_ == silentRefusal_) setEjectRefusal(std::nullopt);
  silentRefusal_.reset();
}

// True means the action is refused and the reason already written, so the caller has nothing left
// to tell. silentRefusal_ remembers the text for observeServiceError to withdraw.
bool DailyModel::refusedWhileSilent(Property where) {
  if (!serviceSilent()) return false;
  // Stored as the message's setter bounds it, so that the service's return finds it again.
  if (where == Property::ejectRefusal) {
    setEjectRefusal(*statusState_->serviceError_);
    silentRefusal_ = statusState_->ejectRefusal_;
  } else {
    setImageMessage("\u26A0\uFE0E " + *statusState_->serviceError_);
    silentRefusal_ = image_->imageMessage();
  }
  return true;
}

// A command that starts or ends may change what the status should say, so a read begun before it
// no longer counts: canStart and canStop stay false until a later read is accepted.
void DailyModel::observeBusyText(const std::optional<std::string>& old,
                                 const std::optional<std::string>& now) {
  if (old != now) statusState_->observations_.outdate();
}

// Derived state.

bool DailyModel::statusIsCurrent() const {
  return statusState_->statusRead_ && statusState_->observations_.applies(*statusState_->statusRead_);
}

bool DailyModel::radeonOwnedByImage() const {
  return image_->image() && (image_->image()->phase == "sd" || image_->image()->phase == "qwen" ||
                             image_->image()->phase == "torch");
}

// Turns an idle image reading into an "llm" one when the language model holds the lane. For an
// idle reading and a status whose model is m and whose phase is neither stopped nor unknown, the
// result has phase "llm" and model m. Other readings come back as they were, so a phase the image
// side reported itself is not written over.
std::optional<ImageStatus> DailyModel::withLanguageModelLane(std::optional<ImageStatus> reading) const {
  // A native runtime's status is of another controller, not of this Radeon.
  if (!reading || reading->phase != "idle" || statusState_->nativeRuntime_ || statusState_->statusError_ ||
      serviceSilent() || !statusState_->status_ || statusState_->status_->metalOnly)
    return reading;
  // An engine's load on the language-model lane is the image lane's: it reads idle until it runs.
  if (radeonEngineLoad()) return reading;
  // A model still being loaded may be named by the load alone, so that is the second place to
  // look. With neither there is no name to show, and the reading stays idle.
  std::optional<std::string> model = statusState_->status_->model;
  if (!model && statusState_->status_->load) model = statusState_->status_->load->model;
  const DailyPhase phase = statusState_->status_->phase();
  if (!model || phase == DailyPhase::stopped || phase == DailyPhase::unknown) return reading;
  reading->phase = "llm";
  reading->model = model;
  return reading;
}

std::optional<std::string> DailyModel::radeonEngineLoad() const {
  if (!statusState_->status_) return std::nullopt;
  const auto engine =
      pages::imageLoad(*statusState_->status_, image_->imageAction().has_value(),
                       [this](const std::string& model) { return findRow(model) != nullptr; });
  if (!engine) return std::nullopt;
  return std::string(engine->id());
}

std::string DailyModel::radeonStatusTitle() const {
  if (!statusState_->status_) return {};
  const auto engine = radeonEngineLoad();
  if (!engine) return statusState_->status_->title();
  // Named as the engine it is, not by the model its lane serves.
  DailyStatus shown = *statusState_->status_;
  // Written to a copy, so the published status keeps its model. An engine from radeonEngineLoad
  // has to imply a load in the status, as it is that load's model which is replaced.
  shown.load->model = ImageStore::engineTitle(*engine);
  return shown.title();
}

// The runtime reports from its own files while the service is gone, so its status may still read
// stopped or ready: nothing can be started or stopped through a service that does not answer.
bool DailyModel::canStart() const {
  // An unknown phase does not count as stopped, and a status read before the last action is not
  // enough: after a command ends, a new read must be accepted first. Where that alone turns the
  // answer, publishRefresh marks the status so that the views ask again.
  return !statusState_->command_ && statusIsCurrent() && !statusState_->statusError_ && !serviceSilent() &&
         statusState_->status_ && !statusState_->status_->metalOnly &&
         statusState_->status_->phase() == DailyPhase::stopped;
}

bool DailyModel::canStop() const {
  return !statusState_->command_ && statusIsCurrent() && !statusState_->statusError_ && !serviceSilent() &&
         statusState_->status_ && statusState_->status_->canStop();
}

// A native runtime has a controller of its own, so the service's silence does not count against
// it. serviceError_ is left as it is meanwhile and counts again once no native runtime is
// selected.
bool DailyModel::serviceSilent() const {
  return statusState_->serviceError_.has_value() && !statusState_->nativeRuntime_;
}

const std::optional<std::string>& DailyModel::menuAction() const { return shell_->menuAction(); }

void DailyModel::tellFailure(const std::string& title, const std::string& text) {
  shell_->tellFailure(title, text);
}

const std::string& DailyModel::home() {
  static const std::string folder =
      (std::filesystem::path(ZunorPaths::defaultRoot(ZunorPaths::accountHome())) / "daily").string();
  return folder;
}

// Suggests the default home only when nothing is there. symlink_status does not follow links, so a
// dangling link counts as something there, and so does a path that cannot be examined, for lack of
// permission for instance.
std::string DailyModel::suggestedHome() {
  std::error_code error;
  auto state = std::filesystem::symlink_status(home(), error);
  bool exists = !error && state.type() != std::filesystem::file_type::not_found;
  if (error && error != std::errc::no_such_file_or_directory) exists = true;
  return exists ? std::string() : home();
}

// The faces' own statics, for screens that see a face and not the store.
const std::string& SettingsStore::home() { return DailyModel::home(); }

std::string ShellStore::suggestedHome() { return DailyModel::suggestedHome(); }

// Start-up.

void DailyModel::startUp(bool observing) {
  if (!observing) {
    statusState_->cli_.reset();
    return;
  }
  locate([this] { continueStartUp(); });
}

void DailyModel::continueStartUp() {
  if (!statusState_->cli_ || !statusState_->cli_->metalOnly) {
    QVariant stored = settings().value(selectedNativeRuntimeKey);
    // A value of another type is left alone. Decoded bytes go through the setter, so
    // observeNativeRuntime runs: it writes the target back, or removes the key when the decoding
    // gives none.
    if (stored.typeId() == QMetaType::QByteArray) {
      QByteArray bytes = stored.toByteArray();
      setNativeRuntime(
          NativeRuntimeTarget::stored(std::string_view(bytes.constData(), size_t(bytes.size()))));
    }
  }
  // The status goes first and alone, so that the dashboard has it soon: every tool run is a new
  // interpreter, and the runs would share the processor with it and with the window being made.
  // The GPU list, the catalogue, ComfyUI and the image status follow the first status (a status
  // read that hangs holds them up for a while only); the GPU list's first listing moves the
  // observation generation, and the status is read again then.
  firstReads_ = FirstReads::status;
  // firstReads_ must be set before this call, as refresh takes from it that the status goes alone.
  refresh(30);
  // No read started (no runner): nothing to wait for.
  if (!statusState_->refreshing_) startFirstReads();
  // The fallback for a status read that hangs. The drawn status, the end of the refresh and this
  // timer may each call startFirstReads; the first to come does the work.
  QTimer::singleShot(dependencies_.firstReadsWait, this, [this] { startFirstReads(); });
  if (dependencies_.gpuObserverFactory) {
    // The observer may call after the store has gone. The hop therefore goes by qApp, and the weak
    // pointer is tested on the store's own thread, so the store cannot vanish between the test and
    // the use.
    QPointer<DailyModel> self(this);
    auto made = dependencies_.gpuObserverFactory([self] {
      // Any thread: hop to the store's own.
      queuedCall(qApp, [self] {
        if (self) self->loadGPUs(true, 30);
      });
    });
    if (auto* text = std::get_if<std::string>(&made)) {
      setOutput("GPU connection notifications unavailable: " + *text);
    } else {
      gpuConnections_ = std::move(std::get<std::unique_ptr<GPUConnectionObserver>>(made));
    }
  }
  if (dependencies_.tickIntervalMs > 0) {
    timer_ = new QTimer(this);
    timer_->setInterval(dependencies_.tickIntervalMs);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
  }
}

void DailyModel::startFirstReads() {
  // May be called many times: just the call that finds the status step goes on. The step moves to
  // catalogue before loadComfy, because the `comfyRead` closure reads the image status in that
  // step alone.
  if (firstReads_ != FirstReads::status) return;
  firstReads_ = FirstReads::catalogue;
  loadGPUs(true, 30);
  reloadModels(false, 60);
  loadComfy({}, 30);
}

std::optional<std::string> DailyModel::pythonOverride() const {
  return appInfoText(dependencies_.resources, "PimlaxPython");
}

// Finds the runner and, where the application carries a runtime, first sets its home up and starts
// its service. Without an embedded runtime `then` runs before this returns; with one it runs after
// the background job. When `recorded` answers true, here and in the calls below that ask it, the
// work is skipped.
void DailyModel::locate(std::function<void()> then) {
  if (recorded("locate", nlohmann::json::array())) return;
  assertMainThread();
  if (locating_) {
    // One preparation of the runtime at a time, or two could each start a
    // service: this one runs when the running one ends, with the home then.
    if (!locateAgain_) locateAgain_.emplace();
    if (then) locateAgain_->push_back(std::move(then));
    return;
  }
  std::optional<std::string> python = pythonOverride();
  // A variable given to the process wins over the stored home. The stored one is copied into
  // environment_, so it is not read again and reaches the tool runs; homeFromSettings_ remembers
  // the source for locateFailureText.
  if (!environment_.contains("PIMLAX_DAILY_HOME")) {
    QVariant stored = settings().value(QStringLiteral("dailyHome"));
    if (stored.typeId() == QMetaType::QString) {
      environment_["PIMLAX_DAILY_HOME"] = stored.toString().toStdString();
      homeFromSettings_ = true;
    }
  }
  std::optional<std::string> runtime = EmbeddedRuntime::locate(dependencies_.resources);
  if (!runtime) {
    finishLocate(python, std::nullopt, std::move(then));
    return;
  }
  auto found = environment_.find("PIMLAX_DAILY_HOME");
  std::string daemonHome = found != environment_.end() ? found->second : home();
  bool daemonRunning = embeddedDaemon_ && embeddedDaemon_->running();
  // A started service on its way to the store: ended when the store drops it
  // (a job whose result is not delivered because the store is going away).
  struct Launched {
    std::optional<DaemonProcess> process;
    ~Launched() {
      if (process) process->terminate();
    }
  };
  struct Prepared {
    std::optional<std::string> message;
    std::shared_ptr<Launched> daemon = std::make_shared<Launched>();
  };
  locating_ = true;
  background(
      [runtime = *runtime, daemonHome, daemonRunning](std::stop_token stop) {
        Prepared prepared;
        // The home must be set up before a service is launched on it. A failure becomes the
        // message that finishLocate shows, and no service is started; the runner is still looked
        // for.
        auto initialized = EmbeddedRuntime::ensureInitialized(runtime, daemonHome, stopCheck(stop));
        if (!initialized) {
          prepared.message = initialized.error().description;
        } else if (!daemonRunning) {
          prepared.daemon->process =
              EmbeddedRuntime::launchDaemonIfNeeded(runtime, daemonHome, stopCheck(stop));
        }
        return prepared;
      },
      [this, python, then = std::move(then)](Prepared prepared) mutable {
        if (prepared.daemon->process) {
          embeddedDaemon_ = std::move(prepared.daemon->process);
          // A moved-from optional still holds a value, so without this reset ~Launched would call
          // terminate on what is left of the process just taken over.
          prepared.daemon->process.reset();
          if (!terminationObserver_ && QCoreApplication::instance()) {
            terminationObserver_ =
                connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
                  assertMainThread();
                  if (embeddedDaemon_) embeddedDaemon_->terminate();
                });
          }
        }
        // Cleared before finishLocate, because `then` may ask for a preparation itself and must
        // find the way free.
        locating_ = false;
        finishLocate(python, std::move(prepared.message), std::move(then));
        // The calls that waited are served by one further run, whatever their number. The list is
        // taken out first, so calls made during that run gather in a new one.
        if (auto waiting = std::exchange(locateAgain_, std::nullopt)) {
          locate([waiting = std::move(*waiting)] {
            for (const auto& next : waiting) next();
          });
        }
      });
}

// A conflict with the stored home names the file that holds it: the user set
// only one of the two variables and never saw the other.
std::string DailyModel::locateFailureText(const DailyError& error) const {
  if (error.kind() != DailyError::conflictingOverride || error.payload() != "DAILY_HOME" ||
      !homeFromSettings_)
    return error.description();
  const auto variable = [this](const char* name) {
    const auto found = environment_.find(name);
    return found != environment_.end() ? found->second : std::string();
  };
  return l10n::L(
      "ZUNOR_DAILY_HOME（環境変数：%@）と PIMLAX_DAILY_HOME（%@ に保存された "
      "home：%@）が別の場所を指しています。"
      "PIMLAX_DAILY_HOME も同じ場所にするか、保存された dailyHome を消してください",
      variable("ZUNOR_DAILY_HOME"), settings().fileName().toStdString(), variable("PIMLAX_DAILY_HOME"));
}

void DailyModel::finishLocate(const std::optional<std::string>& python,
                              std::optional<std::string> startupMessage, std::function<void()> then) {
  // The runner before the change is kept for the comparison below: what the settings part
  // remembers of a node change is dropped once the runner is another one, and stays when the same
  // one was found again.
  std::optional<DailyCLI> old = statusState_->cli_;
  auto located = DailyCLI::locate(python, environment_);
  // A home whose settings file exists but cannot be read is no home to set up again.
  setHomeUnreadable(!located && located.error().kind() == DailyError::unreadableConfig);
  if (!located) {
    setCli(std::nullopt);
    setStatusError(startupMessage ? *startupMessage : locateFailureText(located.error()));
  } else {
    setCli(located.value());
    setStatusError(startupMessage);
  }
  if (old != statusState_->cli_) settings_->forgetNodeChange();
  recordMetalBudget();
  if (then) then();
}

void DailyModel::recordMetalBudget() {
  if (!statusState_->cli_ || !statusState_->cli_->home) return;
  std::uint64_t size = dependencies_.metalWorkingSetSize ? dependencies_.metalWorkingSetSize() : 0;
  // Zero stands both for no function to ask and for no device found; nothing is recorded then,
  // rather than a budget of zero.
  if (size == 0) {
    setOutput("Metal budget unavailable: no Metal device");
    return;
  }
  auto recorded = MetalBudget::record(*statusState_->cli_->home, size);
  if (!recorded.ok()) setOutput("Metal budget not recorded: " + recorded.error().text);
}

// The timer.

void DailyModel::tick() {
  assertMainThread();
  // The count goes up before it is tested, so, counted from zero, the slower work falls on turns
  // 5, 10, 15 and so on, not on the first one.
  setTicks(statusState_->ticks_ + 1);
  bool busy = statusState_->command_.has_value() || phaseIsLoadingOrStopping(statusState_->status_);
  bool fifth = statusState_->ticks_ % 5 == 0;
  if (fifth && relocateIfChanged()) return;
  checkLoadRequest();
  watchHomeFiles();
  // A load, a stop or a command in progress is followed at every turn; a settled status is read
  // again at every fifth. refresh returns at once while the last one is still running, so slow
  // reads do not pile up.
  if (busy || fifth) refresh(30);
  if (image_->imageAction() ||
      (image_->image() && (image_->image()->phase == "switching" || image_->image()->busy.value_or(false))) ||
      fifth) {
    image_->loadImage(30);
  }
}

bool DailyModel::relocateIfChanged() {
  if (recorded("relocateIfChanged", nlohmann::json::array())) return false;
  assertMainThread();
  // A change of runner in the middle of an action would let the action's end be read from another
  // home. The check is put off and made again at a later fifth turn.
  if (statusState_->command_ || image_->imageAction() || statusState_->switchingHome_ ||
      statusState_->legacyRebindInFlight_ || locating_ || phaseIsLoadingOrStopping(statusState_->status_)) {
    return false;
  }
  auto located = DailyCLI::locate(pythonOverride(), environment_);
  if (!located) return false;
  if (statusState_->cli_ && *statusState_->cli_ == located.value()) return false;
  setCli(located.value());
  recordMetalBudget();
  settings_->forgetNodeChange();
  setStatusError(std::nullopt);
  // Outdated before the refresh below. A refresh still running makes that call return at once; its
  // reading then no longer applies, so publishRefresh drops it and starts the read for the new
  // runner.
  statusState_->inventory_.outdate();
  statusState_->observations_.outdate();
  setStatus(std::nullopt);
  statusState_->statusRead_.reset();
  agents_->forgetClients(false);
  setMetalState("unknown");
  setMetalModel(std::nullopt);
  setMetalAPI(std::nullopt);
  // The models are noted before setPlanErrors clears the map, so that their plans can be asked for
  // again once the new runner's reads are under way.
  std::vector<std::string> failedPlans;
  for (const auto& [model, text] : planErrors()) failedPlans.push_back(model);
  setPlanErrors({});
  setComfy(std::nullopt);
  setComfyMessage(std::nullopt);
  refresh(30);
  reloadModels(true, 60);
  loadComfy({}, 30);
  for (const auto& model : failedPlans) loadPlan(model, false, false, env_.now() + 60);
  return true;
}

void DailyModel::checkLoadRequest() {
  if (recorded("checkLoadRequest", nlohmann::json::array())) return;
  assertMainThread();
  if (!statusState_->cli_ || !statusState_->cli_->home || readingLoadRequest_) return;
  readingLoadRequest_ = true;
  background([home = *statusState_->cli_->home,
              &env = env_](std::stop_token) { return LoadRequest::pending(home, env.wallClock(), 120); },
             [this](std::optional<LoadRequest> request) {
               readingLoadRequest_ = false;
               // The id is noted as soon as it is seen, before the tests below, so the same
               // request is not weighed again at the next turn. One that arrives while another is
               // waiting, or whose configuration is offline or already running, is passed over and
               // not kept for later.
               if (!request || request->id == statusState_->seenLoadRequest_) return;
               setSeenLoadRequest(request->id);
               if (statusState_->loadRequest_) return;
               if (configOnline(request->name) && !configRunning(request->name)) {
                 setLoadRequest(std::move(request));
                 if (dependencies_.ui) dependencies_.ui->requestAttention();
               }
             });
}

// The status observation.

void DailyModel::refresh(double timeout) {
  if (recorded("refresh", nlohmann::json::array({seconds(timeout)}))) return;
  assertMainThread();
  // A second call during a refresh is dropped, not queued. The running one makes up for it: if its
  // token or target no longer applies, publishRefresh starts another.
  if (!statusState_->cli_ || statusState_->refreshing_ || statusState_->legacyRebindInFlight_) return;
  setRefreshing(true);
  // What the job needs of the changing state is copied here on the store's thread, environment and
  // runner included, so that a switch of home meanwhile cannot mix two homes in one reading.
  RefreshReading captured;
  captured.target = statusState_->nativeRuntime_;
  captured.generation = statusState_->observations_.latest();
  captured.clientGeneration = agents_->latestClientRead();
  captured.deadline = env_.now() + timeout;
  captured.metalOnly = statusState_->cli_->metalOnly;
  captured.statusFirst = firstReads_ == FirstReads::status;
  if (captured.statusFirst) captured.statusDrawn = std::make_shared<FirstStatusDrawn>();
  background(
      [this, reading = std::move(captured), cli = *statusState_->cli_, environment = environment_,
       reads = overrunReads_, &env = env_](std::stop_token stop) mutable {
        // The four exchanges do not depend on each other and share one deadline: they run side by
        // side, so that the status is published after the slowest of them, not after their sum.
        // The first refresh reads the status first (the calibration, an answer of the service's,
        // beside it), hands it over, and only then reads the other two.
        std::vector<std::thread> beside;
        // Each piece of work writes fields of `reading` that no other one writes, so no lock is
        // needed; the joins make the values visible to the thread that returns or copies the
        // reading.
        const auto alongside = [&beside](auto work) {
          try {
            beside.emplace_back(std::move(work));
          } catch (const std::system_error&) {
            work();  // no thread to spare: in turn
          }
        };
        const auto readOthers = [&] {
          alongside([&] {
            reading.clients = AgentsModel::readClients(env, cli, reading.target, reading.deadline,
                                                       environment, stop, reads.get());
          });
          if (cli.metalOnly) return;
          alongside([&] {
            const double remaining = reading.deadline - env.now();
            if (remaining <= 0) return;
            CommandResult metal =
                reads->run(cli, {"metal", "status", "--json"}, environment, remaining, stop);
            if (metal.code != 0) return;
            auto object = records::parseOutsideJSON(metal.output);
            if (object.is_object()) reading.metal = std::move(object);
          });
        };
        if (!reading.statusFirst) readOthers();
        alongside([&] {
          reading.calibration =
              readCalibrationObservation(env, cli, reading.deadline, environment, stop, &reading.unreachable);
        });
        // The tool's status shows a load only once its run has taken the lane: the service knows it
        // from the start (another client's too). A native target's controller is not this service.
        if (!reading.target && !reading.metalOnly)
          alongside([&] {
            reading.serviceOperation = readServiceOperation(env, cli, reading.deadline, environment, stop);
          });
        Environment statusEnvironment = environment;
        std::vector<std::string> arguments;
        // A native target is asked through the same tool, pointed at the controller's home and
        // with the registry id placed before the command: --registry-id, the id, status, --json.
        // The change is made to a copy, as the threads started above still read `environment`.
        if (reading.target) {
          statusEnvironment["PIMLAX_DAILY_HOME"] = reading.target->controller_home;
          arguments = {"--registry-id", reading.target->registry_id};
        }
        arguments.push_back("status");
        arguments.push_back("--json");
        const double remaining = reading.deadline - env.now();
        if (remaining <= 0) {
          reading.status = {-1, "status observation timed out"};
        } else {
          reading.status = reads->run(cli, arguments, statusEnvironment, remaining, stop);
        }
        if (reading.statusFirst) {
          // The threads must have ended before `reading` is copied, as they write into it. The
          // copy holds the status, the calibration and the service's operation; the clients and
          // the Metal fields are read after it has been handed over.
          for (auto& thread : beside) thread.join();
          beside.clear();
          if (stop.stop_requested()) return reading;
          queuedCall(this, [this, part = reading] { publishRefresh(part, RefreshPart::status); });
          // This wait has no time limit, so publishRefresh has to arrange the opening on every
          // path, even for a reading it drops; its scope guard sees to that. False comes from a
          // stop.
          if (!reading.statusDrawn->wait(stop)) return reading;
          readOthers();
        }
        for (auto& thread : beside) thread.join();
        return reading;
      },
      [this](RefreshReading reading) {
        publishRefresh(reading, reading.statusFirst ? RefreshPart::rest : RefreshPart::whole);
      });
}

// Runs on the store's thread for the status part, the rest part or the whole. It first checks that
// the reading still applies, then takes up the service's silence, decodes the status, and last
// writes the values that belong to the part. The rest part decodes the status once more, as the
// clients are published just beside a status that could be read.
void DailyModel::publishRefresh(const RefreshReading& reading, RefreshPart part) {
  // The status part comes while the refresh still reads the rest: it is still in flight.
  const bool statusPart = part != RefreshPart::rest;
  const bool restPart = part != RefreshPart::status;
  // Cleared before the checks, because the refresh(30) of a dropped reading would otherwise return
  // at once. A dropped status part starts no new read for the same reason: the job is still
  // running, and its rest part will do so.
  if (restPart) setRefreshing(false);
  // The first status is drawn before anything else is read: every read is a new interpreter,
  // and those that follow it would share the processor with that frame.
  const auto drawnFirst =
      qScopeGuard([this, onlyStatus = part == RefreshPart::status, drawn = reading.statusDrawn] {
        // A guard, so it runs on each return below, the dropped reading and the error among them,
        // as the job waits for it. Guards run in reverse order, so this one comes last, after the
        // values have been published.
        if (!onlyStatus) return;
        auto then = [self = QPointer<DailyModel>(this), drawn] {
          if (drawn) drawn->open();
          if (self) self->startFirstReads();
        };
        if (dependencies_.afterFirstStatusDrawn)
          dependencies_.afterFirstStatusDrawn(std::move(then));
        else
          then();
      });
  if (part != RefreshPart::status) startFirstReads();
  if (!acceptsStatusObservation(reading.target, reading.generation)) {
    if (restPart) refresh(30);
    return;
  }
  // A read that only brings the status generation up to date (an action ended, and the service's
  // status is what it was) changes no published value, yet it is what lets a new action start:
  // the views that ask `canStart` are told.
  const bool couldStart = canStart();
  const auto startable = qScopeGuard([this, couldStart] {
    if (canStart() != couldStart) mark(Property::status);
  });
  // Judged when the reading arrives. One that ended in time but was delivered after the deadline
  // counts as timed out too.
  bool timedOut = reading.deadline <= env_.now();
  if (statusPart) {
    setCalibrationObservation(timedOut ? CalibrationObservation(CalibrationReservations::unknown())
                                       : reading.calibration);
    // The runtime may report from its own files while the service is gone: the service's silence
    // is a problem of its own, shown until it answers again (a Mac-GPU-only home may run none).
    if (!timedOut) {
      // Reached only in time: after a timeout serviceError_ keeps its value, as that proves
      // neither silence nor return. A Mac-GPU-only home starts with no silence, but a service of
      // its own that ended with a message is still reported below.
      std::optional<std::string> silence = reading.metalOnly ? std::nullopt : reading.unreachable;
      // The service this application started ended at once: what it said (a corrupt journal, a
      // folder it refuses) is the reason, where the socket's silence says only that none answers.
      if (reading.unreachable && embeddedDaemon_)
        if (auto said = embeddedDaemon_->endedSaying())
          silence =
              DaemonClient::Failure::makeUnreachable("the service did not start: " + *said).description();
      setServiceError(silence);
      // The service answers: a save it did not confirm is told by the file from now on.
      if (!silence) {
        ++serviceAnswers_;
        if (!configsState_->unknownSaves_.empty()) loadConfigs(30);
      }
    }
  }
  std::optional<std::string> error;
  std::optional<DailyStatus> decoded;
  if (timedOut) {
    error = DailyError::makeInvalidStatus("status observation timed out").description();
  } else if (reading.status.code != 0 && reading.status.code != 3) {
    // Exit codes 0 and 3 go on to be decoded; any other is a failure of the run. The line that
    // runsLastLine gives is shown where there is one, else the whole output.
    const auto named = records::runsLastLine("status --json", reading.status.output);
    error = DailyError::makeInvalidStatus(named.value_or(reading.status.output)).description();
  } else {
    auto made = DailyStatus::make(reading.status.output, reading.serviceOperation);
    if (made.ok()) {
      decoded = std::move(made).value();
    } else if (const auto named = records::runsLastLine("status --json", reading.status.output);
               named && records::parseOutsideJSON(reading.status.output).is_discarded()) {
      // The answer came among other lines: a slice of the whole would show only part of one.
      error = DailyError::makeInvalidStatus(*named).description();
    } else {
      error = made.error().description();
    }
  }
  // The Metal fields take this reading's values in one assignment each: "unknown" first and the
  // read value next would publish a change at every refresh, and every screen would be made anew,
  // while nothing changed.
  std::string metalState = "unknown";
  std::optional<std::string> metalModel;
  std::optional<std::string> metalAPI;
  if (!timedOut && reading.metal) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = reading.metal->find(key);
      if (it == reading.metal->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    metalState = text("state").value_or("unknown");
    metalModel = text("model");
    metalAPI = text("api");
  }
  if (!error && reading.metalOnly) {
    metalState = decoded->metalState.value_or("unknown");
    metalModel = decoded->metalModel;
    metalAPI = decoded->metalAPI;
  }
  // A Mac-GPU-only home's Metal fields come with its status; the others' with the rest.
  if (reading.metalOnly ? statusPart : restPart) {
    setMetalState(std::move(metalState));
    setMetalModel(std::move(metalModel));
    setMetalAPI(std::move(metalAPI));
  }
  // Counts accepted observations, failed ones included, and by the status part alone, so that the
  // first refresh's two parts count as one.
  if (statusPart) setStatusRevision(statusState_->statusRevision_ + 1);
  // A failed read leaves the former status in status_ and the token in statusRead_ untouched. The
  // error itself is what keeps canStart and canStop false.
  if (error) {
    if (statusPart) setStatusError(error);
    return;
  }
  if (statusPart) {
    // The reservations come from the calibration call and not from the tool's answer, so they are
    // filled in before the status is published, or views would see one without them.
    decoded->calibrationReservations = reading.calibration.reservations;
    setStatus(decoded);
    if (decoded->operation != "serve") setEjectDeferred(false);
    statusState_->statusRead_ = reading.generation;
  }
  if (restPart && agents_->acceptsClientObservation(reading.target, reading.clientGeneration))
    agents_->publishClients(reading.clients, true);
  if (statusPart) {
    setStatusError(std::nullopt);
    reconcileNativeSelection(false);
  }
}

// Both must hold. The token catches a command, a new home or another change since the read began;
// the target catches a reading of another controller.
bool DailyModel::acceptsStatusObservation(const std::optional<NativeRuntimeTarget>& target,
                                          StatusObservations::Token generation) const {
  return statusState_->nativeRuntime_ == target && statusState_->observations_.applies(generation);
}

// The outcomes are kept apart: an answer gives its reservations, a refusal that says the request
// is not known gives `unsupported`, and the rest gives `unknown`. `unreachable` is written for one
// kind of failure alone and may be null.
CalibrationObservation DailyModel::readCalibrationObservation(const StoreEnv& env, const DailyCLI& cli,
                                                              double deadline, const Environment& environment,
                                                              const std::stop_token& stop,
                                                              std::optional<std::string>* unreachable) {
  if (deadline <= env.now()) return CalibrationObservation(CalibrationReservations::unknown());
  const DaemonClient client = serviceOf(cli, environment);
  auto answer = env.call(client, "calibration.status", nlohmann::json::object(), deadline, stopCheck(stop));
  if (answer.ok()) return CalibrationObservation::fromStatus(answer.value());
  // The code INVALID_REQUEST alone does not tell that the service lacks this request, so the
  // message has to match as well. Its first form is compared whole, the second by its beginning.
  if (const auto* failure = answer.failure(); failure && failure->kind == DaemonClient::Failure::refused &&
                                              failure->code == "INVALID_REQUEST" &&
                                              (failure->message == "unknown kind, id or op" ||
                                               failure->message.starts_with("not served by this daemon"))) {
    return CalibrationObservation(CalibrationReservations::unsupported());
  }
  // A stop can break the call off, and that must not be told as the service's silence.
  if (const auto* failure = answer.failure();
      unreachable && failure && failure->kind == DaemonClient::Failure::unreachable && !stop.stop_requested())
    *unreachable = answer.description();
  return CalibrationObservation(CalibrationReservations::unknown());
}

// The Metal home.

void DailyModel::switchHome(const std::string& homeFolder, std::function<void()> then) {
  // Saved at once, so the next start finds this home. The entry in environment_ is needed too, as
  // locate reads the setting only when the variable is absent.
  settings().setValue(QStringLiteral("dailyHome"), QString::fromStdString(homeFolder));
  environment_["PIMLAX_DAILY_HOME"] = homeFolder;
  homeFromSettings_ = true;
  // observeNativeRuntime sees the flag and leaves the stored selection alone while the target is
  // cleared; the flag covers just that one call.
  setSwitchingHome(true);
  setNativeRuntime(std::nullopt);
  setSwitchingHome(false);
  // Clearing the target outdates readings only when one was set. Without one the home still
  // changes, so it is done here in any case, and a refresh of the old home is dropped.
  statusState_->observations_.outdate();
  setStatus(std::nullopt);
  statusState_->statusRead_.reset();
  setPlans({});
  setClients(std::nullopt);
  setRows({});
  // The reads wait for the runner of the new home. `then` is called without a test, so the caller
  // must give one.
  locate([this, then = std::move(then)] {
    setComfy(std::nullopt);
    setComfyMessage(std::nullopt);
    refresh(30);
    reloadModels(false, 60);
    loadComfy({}, 30);
    loadGPUs(true, 30);
    then();
  });
}

}  // namespace store
