#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pages/selection.h"
#include "runtime/environment.h"
#include "store/store_part.h"
#include "store/store_types.h"

class QSettings;

namespace store {

// One item of the Eject menu. `eject` holds the store weakly and what it was made for, so that an
// item of an older menu never acts on a newer list.
struct Ejectable {
  std::string title;
  bool enabled = false;
  std::function<void()> eject;
};

// The part of the store the main window's commands, its toolbar and the first-run set-up use: what
// is shown, the commands of the menus and the toolbar, and the set-up of a new daily home. The
// shell's own object (ShellModel, store/shell_model.h), which the store builds, is the one
// implementation. The types are only declared, as in the store's own header: a file includes
// store/status_state.h, store/models_state.h and store/configs_state.h for them.
class ShellStore : public StorePart {
 public:
  // What is shown: the selection and whether the image screen replaces the dashboard.
  virtual const std::optional<pages::Selection>& selection() const = 0;
  virtual const bool& showImages() const = 0;
  virtual const bool& comfyEnabled() const = 0;
  // The name of the configuration the selection shows.
  virtual std::optional<std::string> selectedConfig() const = 0;
  virtual const std::vector<ModelRow>& rows() const = 0;
  // Of the status: the command running now, the last status read's failure, the environment.
  virtual const std::optional<std::string>& command() const = 0;
  virtual const std::optional<std::string>& statusError() const = 0;
  virtual const Environment& environment() const = 0;
  // Whether the daily home's settings file could not be read; the load an API client asked for.
  virtual const bool& homeUnreadable() const = 0;
  virtual const std::optional<LoadRequest>& loadRequest() const = 0;
  // The tray's title and symbol, and the Eject menu's items.
  virtual std::string title() const = 0;
  virtual std::string symbol() const = 0;
  virtual std::vector<Ejectable> ejectables() = 0;
  // The user defaults, where the main window keeps its panel's height.
  virtual QSettings& settings() const = 0;
  // What a configuration's Load waits on.
  virtual std::optional<std::string> configLoadRefusal(const std::string& name) const = 0;
  virtual bool configOnline(const std::string& name) const = 0;
  // The default daily home when none is there yet, else empty.
  static std::string suggestedHome();

  // Actions.
  virtual void setSelection(std::optional<pages::Selection> value) = 0;
  virtual void setShowImages(bool value) = 0;
  // The load request answered (or dismissed): none.
  virtual void setLoadRequest(std::optional<LoadRequest> value) = 0;
  virtual void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) = 0;
  virtual void loadConfig(const std::string& name, bool rebind) = 0;
  // Runs `action`, chosen in a menu whose item reads `title`, and tells its refusal or failure.
  virtual void fromMenu(const std::string& title, const std::function<void()>& action) = 0;
  // Locates the runner again: true when it is another one now.
  virtual bool relocateIfChanged() = 0;
  virtual void refresh(double timeout) = 0;
  virtual void reloadModels(bool refreshInventory, double timeout) = 0;
  virtual void runSequence(std::vector<std::vector<std::string>> steps,
                           std::optional<NativeRuntimeTarget> native,
                           std::optional<std::string> rereadPlan = std::nullopt,
                           std::function<void()> then = {}) = 0;
  virtual void initMetalHome(const std::string& home, const std::string& bundle,
                             std::function<void(std::optional<std::string>)> done) = 0;

 protected:
  ~ShellStore() = default;
};

}  // namespace store
