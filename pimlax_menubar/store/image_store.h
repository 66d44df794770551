#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "pages/selection.h"
#include "store/store_part.h"
#include "store/store_types.h"

class QSettings;
struct DailyCLI;

namespace store {

// The part of the store the image screens use: the image concern's getters and actions, with the few
// of other concerns they show. The store (DailyModel) is the one implementation; a screen that holds
// this instead of the store is not compiled again when the rest of the store's declaration changes.
// The types are only declared, as the store's own header declares them, so that the store's users do
// not compile again with the image state's header: a screen includes store/image_state.h and
// store/status_state.h for them.
class ImageStore : public StorePart {
 public:
  // Image generation's state.
  virtual const std::optional<ComfyStatus>& comfy() const = 0;
  virtual const std::optional<std::string>& comfyMessage() const = 0;
  virtual const std::optional<ImageStatus>& image() const = 0;
  virtual const std::optional<std::string>& imageMessage() const = 0;
  virtual const std::optional<std::string>& imageAction() const = 0;
  virtual const UnregisteredFiles& unregistered() const = 0;
  virtual const bool& installingPackages() const = 0;
  virtual const std::optional<PipResult>& packageResult() const = 0;
  virtual const std::optional<std::string>& packageError() const = 0;
  // Of the status: the command running now, the GPUs and the runner.
  virtual const std::optional<std::string>& command() const = 0;
  virtual const std::vector<GPUDevice>& gpus() const = 0;
  virtual const std::optional<DailyCLI>& cli() const = 0;
  // The user defaults, where a screen keeps which of its pages is shown.
  virtual QSettings& settings() const = 0;

  // The image engines.
  virtual bool engineRunning(const std::string& id) const = 0;
  virtual std::optional<std::string> engineRefusal(const std::string& id) const = 0;
  virtual bool canLoadEngine(const std::string& id) const = 0;
  static std::string engineTitle(const std::string& id);

  // Actions.
  virtual void loadEngine(const std::string& id) = 0;
  virtual void ejectEngine(const std::string& id) = 0;
  virtual void loadImage(double timeout) = 0;
  virtual void loadComfy(std::vector<std::string> servers, double timeout) = 0;
  virtual void loadUnregistered(double timeout) = 0;
  virtual void chooseSD(nlohmann::json choice, bool restart) = 0;
  virtual void registerSD(const std::string& type, const std::string& path) = 0;
  virtual void installRecommendedPackages() = 0;
  // Runs the image tool with `arguments`; `title` is the image action shown while it runs.
  virtual void imageCommand(std::string title, std::vector<std::string> arguments) = 0;
  virtual void setSelection(std::optional<pages::Selection> value) = 0;

 protected:
  ~ImageStore() = default;
};

}  // namespace store
