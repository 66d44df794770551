#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pages/selection.h"
#include "runtime/environment.h"
#include "store/store_part.h"
#include "store/store_types.h"

class QSettings;
struct DailyCLI;

namespace store {

// The part of the store the settings window's panes use: the model folders, the external APIs and
// the network nodes with their actions, the ComfyUI pane's switches, status and remote servers, and
// the few of the status they show. The settings' own object (SettingsModel, store/settings_model.h),
// which the store builds, is the one implementation. The types are only declared, as in the store's
// own header: a pane includes store/settings_state.h,
// store/image_state.h and store/status_state.h for them.
class SettingsStore : public StorePart {
 public:
  // The settings lists and their errors.
  virtual const std::vector<ModelFolder>& folders() const = 0;
  virtual const std::optional<std::string>& folderAddError() const = 0;
  virtual const std::optional<std::string>& folderListError() const = 0;
  virtual const std::vector<ExternalAPI>& externalAPIs() const = 0;
  // The same lists as held: a later change replaces them and leaves these as they are, so that a
  // pane shows what it was last told of.
  virtual std::shared_ptr<const std::vector<ModelFolder>> sharedFolders() const = 0;
  virtual std::shared_ptr<const std::vector<ExternalAPI>> sharedExternalAPIs() const = 0;
  virtual const std::optional<std::string>& apiError() const = 0;
  virtual const std::optional<std::string>& apisError() const = 0;
  virtual const std::vector<NodeState>& nodeStates() const = 0;
  virtual const std::optional<std::string>& nodeError() const = 0;
  // ComfyUI: whether it is used, the image tool's status and the remote servers.
  virtual const bool& comfyEnabled() const = 0;
  virtual const std::optional<ComfyStatus>& comfy() const = 0;
  virtual const std::optional<ImageStatus>& image() const = 0;
  virtual const std::optional<std::string>& imageMessage() const = 0;
  virtual const std::optional<std::string>& imageAction() const = 0;
  virtual std::optional<DailyCLI> imageTool() const = 0;
  virtual const std::vector<RemoteComfyServer>& remoteComfyServers() const = 0;
  virtual const std::optional<std::string>& remoteComfyError() const = 0;
  virtual const bool& remoteComfyBusy() const = 0;
  virtual std::optional<DailyCLI> remoteComfyTool() const = 0;
  // Of the status: the command running now, the status and the runner.
  virtual const std::optional<std::string>& command() const = 0;
  virtual const std::optional<DailyStatus>& status() const = 0;
  virtual const std::optional<DailyCLI>& cli() const = 0;
  virtual const Environment& environment() const = 0;
  // The user defaults, where the language chosen is kept.
  virtual QSettings& settings() const = 0;
  // The daily home a runner uses when nothing names another.
  static const std::string& home();

  // Actions.
  virtual void folder(std::vector<std::string> options) = 0;
  virtual void addFolder() = 0;
  virtual void externalAPI(std::vector<std::string> options) = 0;
  virtual void node(std::vector<std::string> options) = 0;
  virtual void loadGPUs(bool reloadPlans, double timeout) = 0;
  virtual void setComfyEnabled(bool value) = 0;
  virtual void setShowImages(bool value) = 0;
  virtual void setSelection(std::optional<pages::Selection> value) = 0;
  // Runs the image tool with `arguments`; `title` is the image action shown while it runs.
  virtual void imageCommand(std::string title, std::vector<std::string> arguments) = 0;
  virtual void loadComfy(std::vector<std::string> servers, double timeout) = 0;
  virtual void loadRemoteComfy() = 0;
  virtual void addRemoteComfy(const std::string& id, const std::string& url, const std::string& name,
                              const std::string& authEnv) = 0;
  virtual void runRemoteComfyMutation(DailyCLI tool, std::vector<std::string> args) = 0;

 protected:
  ~SettingsStore() = default;
};

}  // namespace store
