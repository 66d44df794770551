#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pages/selection.h"
#include "store/store_part.h"
#include "store/store_types.h"

class QSettings;
struct DailyCLI;

namespace store {

// The part of the store the dashboard and a GPU's page use: the service's status, the GPUs and the
// Metal server, with what they show of the models, the configurations, the image engines and the
// network nodes, and what their clicks ask for. The store (DailyModel) is the one implementation;
// code that reads through this instead of the store is not compiled again when the rest of the
// store's declaration changes. The types are only declared, as in the store's own header: a reader
// includes store/status_state.h and the other concerns' state headers it reads for them.
class StatusStore : public StorePart {
 public:
  // The service's status and the GPUs.
  virtual const std::optional<NativeRuntimeTarget>& nativeRuntime() const = 0;
  virtual const std::optional<DailyStatus>& status() const = 0;
  virtual const CalibrationObservation& calibrationObservation() const = 0;
  virtual const std::optional<std::string>& statusError() const = 0;
  virtual const std::optional<std::string>& serviceError() const = 0;
  virtual const std::string& metalState() const = 0;
  virtual const std::optional<std::string>& metalModel() const = 0;
  virtual const std::optional<std::string>& metalAPI() const = 0;
  virtual const std::optional<std::string>& command() const = 0;
  virtual const std::string& output() const = 0;
  virtual const std::vector<GPUDevice>& gpus() const = 0;
  virtual std::vector<GPUDevice> gpuCollection() const = 0;
  virtual bool isConnected(const std::string& deviceID) const = 0;
  virtual const std::optional<std::string>& gpuError() const = 0;
  virtual const bool& ejectDeferred() const = 0;
  virtual const std::optional<std::string>& ejectRefusal() const = 0;
  virtual bool canDeferEject() const = 0;
  virtual const std::optional<DailyCLI>& cli() const = 0;
  // Whether the service, through which every start and stop goes, does not answer.
  virtual bool serviceSilent() const = 0;
  // Whether the first reads have yet to reach the GPU list, the catalogue and ComfyUI.
  virtual bool firstStatusPending() const = 0;
  // Which observation the status shown was read at, against the latest one.
  virtual std::int64_t observationGeneration() const = 0;
  virtual std::optional<std::int64_t> statusGeneration() const = 0;
  // Of the models and the configurations.
  virtual const std::optional<pages::Selection>& selection() const = 0;
  virtual std::optional<std::string> selectedConfig() const = 0;
  virtual std::optional<std::string> loadedConfigName() const = 0;
  virtual const ConfigStore& configs() const = 0;
  virtual const std::vector<ModelRow>& rows() const = 0;
  virtual std::vector<ModelRow> registered() const = 0;
  virtual std::optional<ModelRow> row(const std::optional<std::string>& model) const = 0;
  virtual bool isLoading(const std::string& model) const = 0;
  virtual bool isRunning(const std::string& model) const = 0;
  virtual const PlanMap& plans() const = 0;
  virtual const TextMap& planErrors() const = 0;
  virtual std::optional<PlacementPlan> plan(const std::string& config) const = 0;
  virtual const DraftMap& drafts() const = 0;
  virtual std::optional<std::string> configModel(const std::string& name) const = 0;
  virtual std::optional<ModelSettings> configDraft(const std::string& name) const = 0;
  virtual bool configChanged(const std::string& name) const = 0;
  virtual bool isComfy(const std::string& name) const = 0;
  // Of the image engines and the settings.
  virtual const std::optional<ComfyStatus>& comfy() const = 0;
  virtual const std::optional<ImageStatus>& image() const = 0;
  virtual const std::optional<std::string>& imageAction() const = 0;
  virtual bool radeonOwnedByImage() const = 0;
  // The external GPU's status line, an image engine's load named as the engine.
  virtual std::string radeonStatusTitle() const = 0;
  virtual const bool& comfyEnabled() const = 0;
  virtual const std::vector<ModelFolder>& folders() const = 0;
  virtual const std::vector<NodeState>& nodeStates() const = 0;
  // The user defaults, where the dashboard keeps whether unused GPUs are folded.
  virtual QSettings& settings() const = 0;

  // Actions.
  virtual void setSelection(std::optional<pages::Selection> value) = 0;
  virtual void setShowImages(bool value) = 0;
  virtual void loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                        std::function<void()> then = {}) = 0;
  virtual void loadComfy(std::vector<std::string> servers, double timeout) = 0;
  virtual void eject(const std::optional<std::string>& model) = 0;
  virtual void ejectEngine(const std::string& id) = 0;
  virtual void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) = 0;
  virtual void runSequence(std::vector<std::vector<std::string>> steps,
                           std::optional<NativeRuntimeTarget> native,
                           std::optional<std::string> rereadPlan = std::nullopt,
                           std::function<void()> then = {}) = 0;

 protected:
  ~StatusStore() = default;
};

}  // namespace store
