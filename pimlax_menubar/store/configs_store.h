#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_result.h"
#include "pages/selection.h"
#include "store/store_part.h"
#include "store/store_types.h"

class QSettings;
struct DailyCLI;

namespace store {

// The part of the store the configuration list, its Load buttons and a configuration's page use: the
// saved and unsaved configurations, their order, outcomes and calibrations and the actions on them,
// with the few of the status, the model list and the settings they show. The store (DailyModel) is the one
// implementation; a screen that holds this instead of the store is not compiled again when the rest of the
// store's declaration changes. The types are only declared, as in the store's own header: a screen includes
// store/configs_state.h and the other concerns' state headers it reads for them.
class ConfigsStore : public StorePart {
 public:
  // The configurations.
  virtual const ConfigStore& configs() const = 0;
  virtual const std::optional<std::string>& configsError() const = 0;
  virtual const TextMap& loadFailures() const = 0;
  virtual std::optional<std::string> configModel(const std::string& name) const = 0;
  virtual std::optional<ModelSettings> configDraft(const std::string& name) const = 0;
  virtual bool configChanged(const std::string& name) const = 0;
  virtual std::optional<PlacementPlan> plan(const std::string& config) const = 0;
  virtual bool configRunning(const std::string& name) const = 0;
  virtual std::optional<std::string> configLoadRefusal(const std::string& name) const = 0;
  virtual const TextMap& configRefusals() const = 0;
  // What became of a save the service did not confirm: not known yet, or what the file holds.
  virtual const TextMap& configOutcomes() const = 0;
  virtual std::optional<ConfigConflict> configConflict(const std::string& name) const = 0;
  virtual const TextMap& newConfigs() const = 0;
  virtual const std::optional<std::string>& renaming() const = 0;
  virtual std::optional<CalibrationSource> calibrationSource(const std::string& name) const = 0;
  virtual std::optional<Calibration> configCalibration(const std::string& name) const = 0;
  virtual std::optional<std::string> configMeasureRefusal(const std::string& name) const = 0;
  virtual std::vector<std::string> configOrder() const = 0;
  virtual std::vector<std::string> recentOrDefault() const = 0;
  virtual bool configListed(const std::string& name) const = 0;
  virtual bool loadedConfigSaved() const = 0;
  virtual std::int64_t configsRevision() const = 0;
  virtual std::optional<std::vector<std::string>> configsChangedSince(std::int64_t revision) const = 0;
  // The key of a configuration's draft: its selection's token.
  static std::string configKey(const std::string& name);
  // Of the models: the list and its plans' errors.
  virtual const std::vector<ModelRow>& rows() const = 0;
  virtual const ModelRow* findRow(const std::string& id) const = 0;
  virtual std::optional<ModelRow> row(const std::optional<std::string>& model) const = 0;
  virtual const TextMap& planErrors() const = 0;
  virtual bool isLoading(const std::string& model) const = 0;
  virtual bool isRunning(const std::string& model) const = 0;
  virtual bool ownsModel(const std::string& model) const = 0;
  // Of the status: the runner, what runs, the service's output, the GPUs and the Metal server, and
  // whether a start or a stop can go now.
  virtual const std::optional<DailyCLI>& cli() const = 0;
  virtual const std::optional<DailyStatus>& status() const = 0;
  virtual const std::optional<std::string>& command() const = 0;
  virtual const std::string& output() const = 0;
  virtual const std::vector<GPUDevice>& gpus() const = 0;
  virtual const std::string& metalState() const = 0;
  virtual const std::optional<std::string>& imageAction() const = 0;
  virtual bool canStart() const = 0;
  virtual bool canStop() const = 0;
  virtual bool canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                            const std::optional<std::string>& reloadingMetalModel) const = 0;
  // Of the settings: the model folders, which a log's notice names.
  virtual const std::vector<ModelFolder>& folders() const = 0;
  // The user defaults, where the list keeps its layout (cards or rows).
  virtual QSettings& settings() const = 0;

  // Actions.
  virtual void loadConfig(const std::string& name, bool rebind) = 0;
  virtual void duplicateConfig(const std::string& name) = 0;
  virtual void saveConfig(const std::string& name, std::function<void()> then = {}) = 0;
  virtual void setDefaultConfig(const std::string& name) = 0;
  virtual void renameNew(const std::string& oldName, const std::string& newName,
                         std::function<void()> then = {}) = 0;
  virtual void renameConfig(const std::string& oldName, const std::string& newName,
                            std::function<void()> then = {}) = 0;
  virtual void deleteConfig(const std::string& name) = 0;
  virtual void takeCurrentConfig(const std::string& name) = 0;
  virtual void loadConfigCalibration(const std::string& name) = 0;
  virtual void measureConfig(const std::string& name) = 0;
  virtual void adoptConfig(const std::string& name, const Calibration::Pick& pick) = 0;
  virtual void loadGPUs(bool reloadPlans, double timeout) = 0;
  virtual void loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                        std::function<void()> then = {}) = 0;
  virtual void setRenaming(std::optional<std::string> value) = 0;
  virtual void setSelection(std::optional<pages::Selection> value) = 0;

 protected:
  ~ConfigsStore() = default;
};

}  // namespace store
