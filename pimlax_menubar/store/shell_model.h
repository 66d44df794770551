#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "store/action_values.h"
#include "store/shell_state.h"
#include "store/shell_store.h"
#include "store/store_changes.h"

class QObject;

namespace store {

// The shell's concern: what the tray shows of the store (its title and symbol), the Eject menu's
// items, the menus' actions and the refusals they end with, and the set-up of a new daily home. It
// owns the menus' state; what it shows and runs of the other concerns is handed to it where it is
// built, so that it builds and is tested without the store.
class ShellModel final : public ShellStore {
 public:
  // A background job: runs off the main thread and gives what then runs on it.
  using Job = std::function<std::function<void()>(std::stop_token)>;
  using React = std::function<void(Changes)>;

  struct Wiring {
    // Of the configurations: the selection and the configuration it shows, a configuration's Load
    // and what it waits on, a new configuration, the name of the loaded one.
    std::function<const std::optional<pages::Selection>&()> selection;
    std::function<void(std::optional<pages::Selection>)> select;
    std::function<std::optional<std::string>()> selectedConfig;
    std::function<std::optional<std::string>(const std::string& name)> configLoadRefusal;
    std::function<bool(const std::string& name)> configOnline;
    std::function<void(const std::string& model, const std::optional<GPUDevice>& gpu)> newConfig;
    std::function<void(const std::string& name, bool rebind)> loadConfig;
    std::function<std::optional<std::string>()> loadedConfigName;
    // Of the settings: the switches.
    std::function<const bool&()> showImages;
    std::function<void(bool)> setShowImages;
    std::function<const bool&()> comfyEnabled;
    // Of the models: the rows, one row by its id, and the catalogue's read.
    std::function<const std::vector<ModelRow>&()> rows;
    std::function<std::optional<ModelRow>(const std::optional<std::string>& model)> row;
    std::function<void(bool refreshInventory, double timeout)> reloadModels;
    // Of the status: the runner, the status, the command running now, the status read's failure,
    // the Metal server, the daily home's settings file, the load request, and the runs.
    std::function<const std::optional<DailyCLI>&()> runner;
    std::function<const std::optional<DailyStatus>&()> status;
    std::function<const std::optional<std::string>&()> command;
    std::function<const std::optional<std::string>&()> statusError;
    std::function<const std::string&()> metalState;
    std::function<const std::optional<std::string>&()> metalModel;
    std::function<const bool&()> homeUnreadable;
    std::function<const std::optional<LoadRequest>&()> loadRequest;
    std::function<void(std::optional<LoadRequest>)> setLoadRequest;
    std::function<bool()> relocateIfChanged;
    std::function<void(double timeout)> refresh;
    std::function<void(std::vector<std::vector<std::string>> steps, std::optional<NativeRuntimeTarget> native,
                       std::optional<std::string> rereadPlan, std::function<void()> then)>
        runSequence;
    // Whether an Eject waits for the load in flight, and the Eject of a model.
    std::function<bool()> canDeferEject;
    std::function<void(const std::optional<std::string>& model)> eject;
    // The Python the runner is run with when one is set apart, read on the store's thread.
    std::function<std::optional<std::string>()> python;
    // Initialises the Metal home `home` from `bundle`, blocking its (background) caller.
    std::function<CommandResult(const std::string& home, const std::string& bundle,
                                const std::optional<std::string>& python, const std::stop_token&)>
        initMetal;
    // Makes `home` the daily home, kept in the user defaults, reads everything of it again and then
    // calls `then`.
    std::function<void(const std::string& home, std::function<void()> then)> switchHome;
    // Of the image concern: the image tool's status and its run, whether the image lanes hold the
    // Radeon, the title of its status, the engine loading on it, an engine's title, and its Eject.
    std::function<const std::optional<ImageStatus>&()> image;
    std::function<const std::optional<std::string>&()> imageAction;
    std::function<bool()> radeonOwnedByImage;
    std::function<std::string()> radeonStatusTitle;
    std::function<std::optional<std::string>()> radeonEngineLoad;
    std::function<std::string(const std::string& id)> engineTitle;
    std::function<bool()> canEjectRadeon;
    std::function<void()> ejectRadeon;
    // The application's environment and the user defaults.
    std::function<const Environment&()> environment;
    std::function<QSettings&()> settings;
    // What an Eject menu's item holds weakly: once it is gone, the item does nothing.
    QObject& owner;
    // Tells a failure in an alert, out of the caller's call (none: nobody to tell).
    std::function<void(const std::string& title, const std::string& text)> tell;
    // Runs a job on the store's executor, then its result on the store's thread.
    std::function<void(Job)> background;
    // Calls `react` in `context`'s thread after each change the store publishes.
    std::function<QMetaObject::Connection(QObject* context, React react)> onChanged;
    // When set, each action is handed here instead of being carried out (the tests' recorders,
    // the page harness).
    std::function<void(const std::string& name, const nlohmann::json& arguments)> actionHook;
  };

  explicit ShellModel(Wiring wiring);

  // The part: the shell's own.
  std::string title() const override;
  std::string symbol() const override;
  std::vector<Ejectable> ejectables() override;
  void fromMenu(const std::string& title, const std::function<void()>& action) override;
  void initMetalHome(const std::string& home, const std::string& bundle,
                     std::function<void(std::optional<std::string>)> done) override;
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) override;
  QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) override;

  // The part: what the shell shows and runs of the other concerns.
  const std::optional<pages::Selection>& selection() const override { return wiring_.selection(); }
  const bool& showImages() const override { return wiring_.showImages(); }
  const bool& comfyEnabled() const override { return wiring_.comfyEnabled(); }
  std::optional<std::string> selectedConfig() const override { return wiring_.selectedConfig(); }
  const std::vector<ModelRow>& rows() const override { return wiring_.rows(); }
  const std::optional<std::string>& command() const override { return wiring_.command(); }
  const std::optional<std::string>& statusError() const override { return wiring_.statusError(); }
  const Environment& environment() const override { return wiring_.environment(); }
  const bool& homeUnreadable() const override { return wiring_.homeUnreadable(); }
  const std::optional<LoadRequest>& loadRequest() const override { return wiring_.loadRequest(); }
  QSettings& settings() const override { return wiring_.settings(); }
  std::optional<std::string> configLoadRefusal(const std::string& name) const override {
    return wiring_.configLoadRefusal(name);
  }
  bool configOnline(const std::string& name) const override { return wiring_.configOnline(name); }
  void setSelection(std::optional<pages::Selection> value) override { wiring_.select(std::move(value)); }
  void setShowImages(bool value) override { wiring_.setShowImages(value); }
  void setLoadRequest(std::optional<LoadRequest> value) override;
  void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) override {
    wiring_.newConfig(model, gpu);
  }
  void loadConfig(const std::string& name, bool rebind) override { wiring_.loadConfig(name, rebind); }
  bool relocateIfChanged() override { return wiring_.relocateIfChanged(); }
  void refresh(double timeout) override { wiring_.refresh(timeout); }
  void reloadModels(bool refreshInventory, double timeout) override {
    wiring_.reloadModels(refreshInventory, timeout);
  }
  void runSequence(std::vector<std::vector<std::string>> steps, std::optional<NativeRuntimeTarget> native,
                   std::optional<std::string> rereadPlan = std::nullopt,
                   std::function<void()> then = {}) override {
    wiring_.runSequence(std::move(steps), std::move(native), std::move(rereadPlan), std::move(then));
  }

  // The title of the menu item whose action runs now, for the parts of it that end later to tell
  // their refusal or failure under it.
  const std::optional<std::string>& menuAction() const { return state_.menuAction_; }
  // A refusal written to `where` (the output, or the image's or Eject's message) while a menu's
  // action runs: told when the action ends.
  void noteRefusal(Property where, const std::string& text);
  // Tells `text` in an alert titled `title`; nothing when it is empty.
  void tellFailure(const std::string& title, const std::string& text) const;

 private:
  bool recorded(const char* name, nlohmann::json arguments) const;

  Wiring wiring_;
  OwningThread thread_;
  ShellState state_;
};

}  // namespace store
