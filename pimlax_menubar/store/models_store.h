#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pages/selection.h"
#include "store/store_part.h"
#include "store/store_types.h"

struct AgentSettingsRecommendation;

namespace store {

// The part of the store the model screens use (the library, a model's page and detail, its actions,
// a draft's binding): the model list, its plans, engines and calibrations and what can be done to a
// model, with the few of the status, the configurations and the settings they show. The store
// (DailyModel) is the one implementation; a screen that holds this instead of the store is not
// compiled again when the rest of the store's declaration changes. The types are only declared, as
// in the store's own header: a screen includes store/models_state.h and the other concerns' state
// headers it reads for them.
class ModelsStore : public StorePart {
 public:
  // The model list, its engines, plans and calibrations.
  virtual const std::vector<ModelRow>& rows() const = 0;
  virtual const EngineMap& engines() const = 0;
  virtual const PlanMap& plans() const = 0;
  virtual const TextMap& planErrors() const = 0;
  virtual const CalibrationMap& calibrations() const = 0;
  virtual std::optional<ModelRow> row(const std::optional<std::string>& model) const = 0;
  virtual bool isLoading(const std::string& model) const = 0;
  virtual bool isRunning(const std::string& model) const = 0;
  virtual bool ownsModel(const std::string& model) const = 0;
  // Counts the writes that changed the rows; a view keeps the count it last read them at.
  virtual std::int64_t rowsRevision() const = 0;
  // The places of the rows rewritten after `revision`, in order, every id still where it stood; none
  // when rows were added, removed or moved since, or that is no longer known: the view reads every
  // row again.
  virtual std::optional<std::vector<std::size_t>> rowsChangedSince(std::int64_t revision) const = 0;
  virtual std::optional<std::string> calibrationRefusal(const PlacementPlan& plan,
                                                        const ModelSettings& settings) const = 0;
  // Of the status: what runs, the service's output and the GPUs.
  virtual const std::optional<DailyStatus>& status() const = 0;
  virtual const std::optional<std::string>& command() const = 0;
  virtual const std::string& output() const = 0;
  virtual const std::string& metalState() const = 0;
  virtual const std::optional<std::string>& metalModel() const = 0;
  virtual const std::vector<GPUDevice>& gpus() const = 0;
  virtual bool canStart() const = 0;
  virtual bool canStop() const = 0;
  virtual bool canDeferEject() const = 0;
  virtual bool canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                            const std::optional<std::string>& reloadingMetalModel) const = 0;
  virtual std::optional<std::string> calibrationStartRefusal() const = 0;
  // Of the configurations: the drafts (a model's own under its id) and the saved ones.
  virtual const DraftMap& drafts() const = 0;
  virtual const ConfigStore& configs() const = 0;
  virtual std::int64_t configsRevision() const = 0;
  virtual std::optional<std::vector<std::string>> configsChangedSince(std::int64_t revision) const = 0;
  // Of the settings and the agents: the model folders, the external APIs and the agents' clients.
  virtual const std::vector<ModelFolder>& folders() const = 0;
  virtual const std::optional<std::string>& folderListError() const = 0;
  virtual const std::vector<ExternalAPI>& externalAPIs() const = 0;
  virtual const std::optional<ClientSettings>& clients() const = 0;
  virtual std::optional<AgentSettingsRecommendation> agentSettings() const = 0;

  // Actions.
  virtual void load(const std::string& model) = 0;
  virtual void eject(const std::optional<std::string>& model) = 0;
  virtual void save(const std::string& model, bool load) = 0;
  virtual void adopt(const std::string& model, const std::string& profile) = 0;
  virtual void measure(const std::string& model) = 0;
  virtual void setEngine(const std::string& model, const std::string& engine) = 0;
  virtual void loadEngines() = 0;
  virtual void loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                        std::function<void()> then = {}) = 0;
  virtual void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) = 0;
  virtual void setDrafts(DraftMap value) = 0;
  virtual void setSelection(std::optional<pages::Selection> value) = 0;

 protected:
  ~ModelsStore() = default;
};

}  // namespace store
