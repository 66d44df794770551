#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "store/action_values.h"
#include "store/concern_plumbing.h"
#include "store/settings_state.h"
#include "store/settings_store.h"
#include "store/store_changes.h"

namespace store {

class StoreEnv;

// The settings' concern: the model folders, the external APIs and the network nodes with the
// changes asked of them, and the switches (ComfyUI used, the image pages shown). It owns this state
// and the runs that change it; what it needs of the rest of the store is handed to it where it is
// built, so that it builds and is tested without the store. What the settings' panes show of the
// other concerns it passes on from those getters.
class SettingsModel final : public SettingsStore {
 public:
  // A background job: runs off the main thread and gives what then runs on it.
  using Job = std::function<std::function<void()>(std::stop_token)>;
  using React = std::function<void(Changes)>;

  struct Wiring {
    // What the tool runs go through.
    const StoreEnv& env;
    // Of the status: the runner found, the status, the command running now and the output, which
    // a refused folder change is written to; the GPU list's read, after a node changed.
    std::function<const std::optional<DailyCLI>&()> runner;
    std::function<const std::optional<DailyStatus>&()> status;
    std::function<const std::optional<std::string>&()> command;
    std::function<void(std::string)> output;
    std::function<void(bool reloadPlans, double timeout)> loadGPUs;
    // Of the models: their catalogue's read, after a folder or an API changed.
    std::function<void(bool refreshInventory, double timeout)> reloadModels;
    // Of the configurations: the selection.
    std::function<void(std::optional<pages::Selection>)> select;
    // Of the image concern: ComfyUI's and the image tool's status, its runs and the remote servers.
    std::function<const std::optional<ComfyStatus>&()> comfy;
    std::function<const std::optional<ImageStatus>&()> image;
    std::function<const std::optional<std::string>&()> imageMessage;
    std::function<const std::optional<std::string>&()> imageAction;
    std::function<std::optional<DailyCLI>()> imageTool;
    std::function<void(std::string title, std::vector<std::string> arguments)> imageCommand;
    std::function<void(std::vector<std::string> servers, double timeout)> loadComfy;
    std::function<const std::vector<RemoteComfyServer>&()> remoteComfyServers;
    std::function<const std::optional<std::string>&()> remoteComfyError;
    std::function<const bool&()> remoteComfyBusy;
    std::function<std::optional<DailyCLI>()> remoteComfyTool;
    std::function<void()> loadRemoteComfy;
    std::function<void(const std::string& id, const std::string& url, const std::string& name,
                       const std::string& authEnv)>
        addRemoteComfy;
    std::function<void(DailyCLI tool, std::vector<std::string> args)> runRemoteComfyMutation;
    // Of the shell: the application's environment, the user defaults (where the ComfyUI switch is
    // kept) and the folder chooser (none: nothing is asked).
    std::function<const Environment&()> environment;
    std::function<QSettings&()> settings;
    std::function<std::optional<std::string>(const std::string& acceptLabel)> chooseFolder;
    // Of the status' actions: runs one command line of the runner on the default service,
    // blocking its (background) caller.
    std::function<CommandResult(const StoreEnv&, const DailyCLI&, const std::vector<std::string>&,
                                const Environment&, const std::stop_token&)>
        perform;
    // Runs a job on the store's executor, then its result on the store's thread.
    std::function<void(Job)> background;
    // Told of each change of a published property.
    std::function<void(Property)> changed;
    // Calls `react` in `context`'s thread after each change the store publishes.
    std::function<QMetaObject::Connection(QObject* context, React react)> onChanged;
    // When set, each action is handed here instead of being carried out (the tests' recorders,
    // the page harness).
    std::function<void(const std::string& name, const nlohmann::json& arguments)> actionHook;
  };

  // Reads the ComfyUI switch kept in the user defaults.
  explicit SettingsModel(Wiring wiring);

  // The part: the settings' own state.
  const std::vector<ModelFolder>& folders() const override { return *state_.folders_; }
  std::shared_ptr<const std::vector<ModelFolder>> sharedFolders() const override { return state_.folders_; }
  const std::optional<std::string>& folderAddError() const override { return state_.folderAddError_; }
  const std::optional<std::string>& folderListError() const override { return state_.folderListError_; }
  const std::vector<ExternalAPI>& externalAPIs() const override { return *state_.externalAPIs_; }
  std::shared_ptr<const std::vector<ExternalAPI>> sharedExternalAPIs() const override {
    return state_.externalAPIs_;
  }
  const std::optional<std::string>& apiError() const override { return state_.apiError_; }
  const std::optional<std::string>& apisError() const override { return state_.apisError_; }
  const std::vector<NodeState>& nodeStates() const override { return state_.nodeStates_; }
  const std::optional<std::string>& nodeError() const override { return state_.nodeError_; }
  const bool& comfyEnabled() const override { return state_.comfyEnabled_; }
  // The part: what its panes show of the other concerns.
  const std::optional<ComfyStatus>& comfy() const override { return wiring_.comfy(); }
  const std::optional<ImageStatus>& image() const override { return wiring_.image(); }
  const std::optional<std::string>& imageMessage() const override { return wiring_.imageMessage(); }
  const std::optional<std::string>& imageAction() const override { return wiring_.imageAction(); }
  std::optional<DailyCLI> imageTool() const override { return wiring_.imageTool(); }
  const std::vector<RemoteComfyServer>& remoteComfyServers() const override {
    return wiring_.remoteComfyServers();
  }
  const std::optional<std::string>& remoteComfyError() const override { return wiring_.remoteComfyError(); }
  const bool& remoteComfyBusy() const override { return wiring_.remoteComfyBusy(); }
  std::optional<DailyCLI> remoteComfyTool() const override { return wiring_.remoteComfyTool(); }
  const std::optional<std::string>& command() const override { return wiring_.command(); }
  const std::optional<DailyStatus>& status() const override { return wiring_.status(); }
  const std::optional<DailyCLI>& cli() const override { return wiring_.runner(); }
  const Environment& environment() const override { return wiring_.environment(); }
  QSettings& settings() const override { return wiring_.settings(); }
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }
  QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }

  // The part's actions: the settings' own.
  void folder(std::vector<std::string> options) override;
  void addFolder() override;
  void externalAPI(std::vector<std::string> options) override;
  void node(std::vector<std::string> options) override;
  void setComfyEnabled(bool value) override;
  void setShowImages(bool value) override;
  // The part's actions: handed on to the concerns that carry them out.
  void loadGPUs(bool reloadPlans, double timeout) override { wiring_.loadGPUs(reloadPlans, timeout); }
  void setSelection(std::optional<pages::Selection> value) override { wiring_.select(std::move(value)); }
  void imageCommand(std::string title, std::vector<std::string> arguments) override {
    wiring_.imageCommand(std::move(title), std::move(arguments));
  }
  void loadComfy(std::vector<std::string> servers, double timeout) override {
    wiring_.loadComfy(std::move(servers), timeout);
  }
  void loadRemoteComfy() override { wiring_.loadRemoteComfy(); }
  void addRemoteComfy(const std::string& id, const std::string& url, const std::string& name,
                      const std::string& authEnv) override {
    wiring_.addRemoteComfy(id, url, name, authEnv);
  }
  void runRemoteComfyMutation(DailyCLI tool, std::vector<std::string> args) override {
    wiring_.runRemoteComfyMutation(std::move(tool), std::move(args));
  }

  // Whether the image pages are shown (the shell's switch, which the settings keep).
  const bool& showImages() const { return state_.showImages_; }
  // The failure of the last node change, kept apart from the node list's own read failure.
  const std::optional<std::string>& nodeMutationError() const { return state_.nodeMutationError_; }

  // The two lists' reads: `decodeLists` runs off the main thread; a refused read keeps the entries
  // last read beside its reason.
  static ListsReading decodeLists(const CommandResult& folders, const CommandResult& apis);
  void publishLists(ListsReading reading);
  // A node list read in full: the nodes, and as their error the last node change's failure with
  // the read's own.
  void publishNodes(std::vector<NodeState> nodes, const std::optional<std::string>& readError);
  // The notices of refused changes, for the folder each names to be looked at again; and those
  // whose text is in `gone` drop, as their folder takes writes again.
  std::vector<std::string> refusals() const;
  void dropRefusals(const std::set<std::string>& gone);
  // The runner changed: the last node change's failure was told of another.
  void forgetNodeChange();

  // Written by the actions and by the store's fixtures: each compares with the old value and
  // tells of a change (the last stores only).
  void setFolders(std::vector<ModelFolder> value);
  void setFolderAddError(std::optional<std::string> value);
  void setExternalAPIs(std::vector<ExternalAPI> value);
  void setApiError(std::optional<std::string> value);
  void setFolderListError(std::optional<std::string> value);
  void setApisError(std::optional<std::string> value);
  void setNodeStates(std::vector<NodeState> value);
  void setNodeError(std::optional<std::string> value);
  void setNodeMutationError(std::optional<std::string> value);

 private:
  bool recorded(const char* name, nlohmann::json arguments) const;
  // Runs the runner's `word` with `options`; `publish` gets the answer unless the runner changed
  // meanwhile.
  void mutateSettings(std::string word, std::vector<std::string> options,
                      std::function<void(const CommandResult&)> publish);

  Wiring wiring_;
  ConcernPlumbing plumbing_;
  SettingsState state_;
};

}  // namespace store
