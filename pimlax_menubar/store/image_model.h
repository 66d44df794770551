#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "store/action_values.h"
#include "store/concern_plumbing.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/remote_comfy_model.h"
#include "store/store_changes.h"

class ImageChoice;

namespace store {

class OverrunReads;
class StoreEnv;

// The image concern: the image tool's and ComfyUI's status, the image engines' loads and ejects,
// the image tool's commands, the Stable Diffusion files not yet registered and their choice, the
// recommended packages, and the remote ComfyUI servers (an object of their own, held here). It
// owns this state and the runs that read and change it; what it needs of the rest of the store is
// handed to it where it is built, so that it builds and is tested without the store.
class ImageModel final : public ImageStore {
 public:
  // A background job: runs off the main thread and gives what then runs on it.
  using Job = std::function<std::function<void()>(std::stop_token)>;
  using React = std::function<void(Changes)>;
  using ServiceStep = std::pair<std::string, nlohmann::json>;

  struct Wiring {
    // What the tool runs and the service's calls go through.
    const StoreEnv& env;
    // The home whose active Stable Diffusion bundle names the image tool.
    std::string imageHome;
    // Of the status: the runner found, the command running now, the GPUs; a status refresh; the
    // image tool's reading with the language-model lane the service reports; whether an action
    // through the service is refused because it does not answer (the refusal written where
    // `where` reports).
    std::function<const std::optional<DailyCLI>&()> runner;
    std::function<const std::optional<std::string>&()> command;
    std::function<const std::vector<GPUDevice>&()> gpus;
    std::function<void(double timeout)> refresh;
    std::function<std::optional<ImageStatus>(std::optional<ImageStatus>)> languageModelLane;
    std::function<bool(Property where)> refusedWhileSilent;
    // Of the configurations: the selection.
    std::function<void(std::optional<pages::Selection>)> select;
    // Of the shell: the application's environment (the image tool's runs take it as it is now),
    // the user defaults, the question asked before an engine is stopped (none: nothing is asked),
    // the menu item whose action runs now, a menu action's run and a failure told in an alert.
    std::function<const Environment&()> environment;
    std::function<QSettings&()> settings;
    std::function<bool(const std::string& message, const std::string& informative)> confirm;
    std::function<const std::optional<std::string>&()> menuAction;
    std::function<void(const std::string& title, const std::function<void()>& action)> fromMenu;
    std::function<void(const std::string& title, const std::string& text)> tellFailure;
    // Told after each ComfyUI read has published (the start-up's reads go on from it).
    std::function<void()> comfyRead;
    // Told of each write of the image message (a menu action tells a refusal written there) and of
    // each change of the image action (the status read then running no longer applies).
    std::function<void(const std::optional<std::string>& message)> messageWritten;
    std::function<void()> actionChanged;
    // Of the status' actions: runs one command line of the runner on the default service,
    // blocking its (background) caller.
    std::function<CommandResult(const StoreEnv&, const DailyCLI&, const std::vector<std::string>&,
                                const Environment&, const std::stop_token&)>
        perform;
    // The store's reads that outlived their deadline: a read does not start while an earlier one runs.
    std::shared_ptr<OverrunReads> reads;
    // How long a Mac-GPU start or stop may run, and how long a switch waits for the Radeon to idle.
    double metalRunLimit = 0;
    double idleWaitLimit = 0;
    // Runs a job on the store's executor, then its result on the store's thread.
    std::function<void(Job)> background;
    // Runs `call` on the store's thread (from a job, while it goes on).
    std::function<void(std::function<void()> call)> post;
    // Told of each change of a published property.
    std::function<void(Property)> changed;
    // Calls `react` in `context`'s thread after each change the store publishes.
    std::function<QMetaObject::Connection(QObject* context, React react)> onChanged;
    // When set, each action is handed here instead of being carried out (the tests' recorders,
    // the page harness).
    std::function<void(const std::string& name, const nlohmann::json& arguments)> actionHook;
  };

  // The image tool's runs take the environment as it is when it is built, without the daily home.
  explicit ImageModel(Wiring wiring);
  ImageModel(const ImageModel&) = delete;
  ImageModel& operator=(const ImageModel&) = delete;

  // The part: the image concern's own state.
  const std::optional<ComfyStatus>& comfy() const override { return state_.comfy_; }
  const std::optional<std::string>& comfyMessage() const override { return state_.comfyMessage_; }
  const std::optional<ImageStatus>& image() const override { return state_.image_; }
  const std::optional<std::string>& imageMessage() const override { return state_.imageMessage_; }
  const std::optional<std::string>& imageAction() const override { return state_.imageAction_; }
  const UnregisteredFiles& unregistered() const override { return state_.unregistered_; }
  const bool& installingPackages() const override { return state_.installingPackages_; }
  const std::optional<PipResult>& packageResult() const override { return state_.packageResult_; }
  const std::optional<std::string>& packageError() const override { return state_.packageError_; }
  // The part: what its screens show of the other concerns.
  const std::optional<std::string>& command() const override { return wiring_.command(); }
  const std::vector<GPUDevice>& gpus() const override { return wiring_.gpus(); }
  const std::optional<DailyCLI>& cli() const override { return wiring_.runner(); }
  QSettings& settings() const override { return wiring_.settings(); }
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }
  QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }

  bool engineRunning(const std::string& id) const override;
  std::optional<std::string> engineRefusal(const std::string& id) const override;
  bool canLoadEngine(const std::string& id) const override;

  // The part's actions.
  void loadEngine(const std::string& id) override;
  void ejectEngine(const std::string& id) override;
  void loadImage(double timeout) override;
  void loadComfy(std::vector<std::string> servers, double timeout) override;
  void loadUnregistered(double timeout) override;
  void chooseSD(nlohmann::json choice, bool restart) override;
  void registerSD(const std::string& type, const std::string& path) override;
  void installRecommendedPackages() override;
  void imageCommand(std::string title, std::vector<std::string> arguments) override;
  void setSelection(std::optional<pages::Selection> value) override { wiring_.select(std::move(value)); }

  // The remote ComfyUI servers.
  RemoteComfyModel& remoteComfy() { return remoteComfy_; }
  const RemoteComfyModel& remoteComfy() const { return remoteComfy_; }

  // "--lang" and the word of the language shown now.
  static std::vector<std::string> imageLang();
  // The environment of every image-tool run: the store's own as it was at construction, without
  // PIMLAX_DAILY_HOME.
  const Environment& imageEnvironment() const { return imageEnvironment_; }
  std::optional<DailyCLI> imageTool() const;
  // Runs `steps` on the service in order, the image action `title` shown meanwhile; `then` is told
  // whether all passed.
  void runImage(std::string title, std::vector<ServiceStep> steps, std::function<void(bool)> then = {});
  // Blocks its (background) caller until the tool reports "idle" (true), a read fails or the time is
  // up (false).
  static bool waitIdle(const StoreEnv& env, const std::optional<DailyCLI>& tool, double timeout,
                       const std::vector<std::string>& lang, const Environment& environment,
                       const std::stop_token& stop = {});
  void switchEngine(ImageChoice choice);
  void stopImage();
  // Runs `then` once ComfyUI's queues are found empty; refuses in the image message otherwise.
  void afterQueues(const std::string& action, std::function<void()> then);

  // Which unregistered-files read the shown list came from, as a count (the bench's dumps, the tests).
  std::int64_t unregisteredReadGeneration() const { return state_.unregisteredReads_.latest().count(); }
  const std::optional<DailyCLI>& unregisteredCLI() const { return state_.unregisteredCLI_; }
  const bool& imageLoading() const { return state_.imageLoading_; }
  // The image tool's last reading, before the language-model lane is added to it.
  const std::optional<ImageStatus>& imageReading() const { return state_.imageReading_; }

  // Written by the actions and by the store's fixtures: each compares with the old value and
  // tells of a change (the last three store only).
  void setComfy(std::optional<ComfyStatus> value);
  void setComfyMessage(std::optional<std::string> value);
  void setImage(std::optional<ImageStatus> value);
  void setImageMessage(std::optional<std::string> value);
  void setImageAction(std::optional<std::string> value);
  void setUnregistered(UnregisteredFiles value);
  void setInstallingPackages(bool value);
  void setPackageResult(std::optional<PipResult> value);
  void setPackageError(std::optional<std::string> value);
  void setUnregisteredCLI(std::optional<DailyCLI> value);
  void setImageLoading(bool value);
  void setImageReading(std::optional<ImageStatus> value);

 private:
  bool recorded(const char* name, nlohmann::json arguments) const;
  // Runs `work` off the store's thread and `done` with its result on it.
  template <class Work, class Done>
  void background(Work work, Done done);
  template <class T>
  void store(T& field, T value);

  Wiring wiring_;
  ConcernPlumbing plumbing_;
  ImageState state_;
  // The message a failed image-status read wrote, taken back by the next read that succeeds.
  std::optional<std::string> imageReadFailure_;
  Environment imageEnvironment_;
  RemoteComfyModel remoteComfy_;
};

}  // namespace store
