#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/action_values.h"
#include "store/concern_plumbing.h"
#include "store/models_state.h"
#include "store/models_store.h"
#include "store/store_changes.h"

namespace store {

// The models' concern: the model list with its index by id and the places its writes changed, the
// engines, plans, plan errors and calibrations, the plans being read and the catalogue's read
// generation. It owns this state and publishes it, and is the part the model screens hold; what it
// needs of the rest of the store is handed to it where it is built, so that it builds and is tested
// without the store. What the model screens show of the other concerns, and the actions the store
// still carries out, it passes on to those.
class ModelsModel final : public ModelsStore {
 public:
  using React = std::function<void(Changes)>;

  struct Wiring {
    // Told of each change of a published property.
    std::function<void(Property)> changed;
    // Runs a job on the store's executor, off the interface thread: a long list replaced is freed
    // there.
    std::function<void(std::function<void(std::stop_token)>)> offThread;
    // Calls `react` in `context`'s thread after each change the store publishes.
    std::function<QMetaObject::Connection(QObject* context, React react)> onChanged;
    // Of the status: what runs, the service's output and the GPUs, and the gates of a start, a stop
    // and a load.
    std::function<const std::optional<DailyStatus>&()> status;
    std::function<const std::optional<std::string>&()> command;
    std::function<const std::string&()> output;
    std::function<const std::string&()> metalState;
    std::function<const std::optional<std::string>&()> metalModel;
    std::function<const std::vector<GPUDevice>&()> gpus;
    std::function<bool()> canStart;
    std::function<bool()> canStop;
    std::function<bool()> canDeferEject;
    std::function<bool(bool metal, const std::optional<NativeRuntimeTarget>& target,
                       const std::optional<std::string>& reloadingMetalModel)>
        canLoadOwner;
    std::function<std::optional<std::string>()> calibrationStartRefusal;
    // Of the status, on a model: whether it loads, runs or holds its side, and why the
    // calibration's reservations refuse a load of a plan.
    std::function<bool(const std::string& model)> isLoading;
    std::function<bool(const std::string& model)> isRunning;
    std::function<bool(const std::string& model)> ownsModel;
    std::function<std::optional<std::string>(const PlacementPlan& plan, const ModelSettings& settings)>
        calibrationRefusal;
    // Of the configurations: the drafts, the saved ones and their changes, the selection, a new one.
    std::function<const DraftMap&()> drafts;
    std::function<void(DraftMap)> setDrafts;
    std::function<const ConfigStore&()> configs;
    std::function<std::int64_t()> configsRevision;
    std::function<std::optional<std::vector<std::string>>(std::int64_t revision)> configsChangedSince;
    std::function<void(std::optional<pages::Selection>)> select;
    std::function<void(const std::string& model, const std::optional<GPUDevice>& gpu)> newConfig;
    // Of the settings and the agents: the model folders, the external APIs and the clients.
    std::function<const std::vector<ModelFolder>&()> folders;
    std::function<const std::optional<std::string>&()> folderListError;
    std::function<const std::vector<ExternalAPI>&()> externalAPIs;
    std::function<const std::optional<ClientSettings>&()> clients;
    std::function<std::optional<AgentSettingsRecommendation>()> agentSettings;
    // The model actions, which the store carries out.
    std::function<void(const std::string& model)> load;
    std::function<void(const std::optional<std::string>& model)> eject;
    std::function<void(const std::string& model, bool load)> save;
    std::function<void(const std::string& model, const std::string& profile)> adopt;
    std::function<void(const std::string& model)> measure;
    std::function<void(const std::string& model, const std::string& engine)> setEngine;
    std::function<void()> loadEngines;
    std::function<void(const std::string& model, bool force, bool preserveDraft, double deadline,
                       std::function<void()> then)>
        loadPlan;
  };

  explicit ModelsModel(Wiring wiring);

  // The part: the models' own state.
  const std::vector<ModelRow>& rows() const override { return state_.rows_; }
  const EngineMap& engines() const override { return state_.engines_; }
  const PlanMap& plans() const override { return state_.plans_; }
  const TextMap& planErrors() const override { return state_.planErrors_; }
  const CalibrationMap& calibrations() const override { return state_.calibrations_; }
  std::optional<ModelRow> row(const std::optional<std::string>& model) const override;
  std::int64_t rowsRevision() const override { return state_.rowsRevision_; }
  std::optional<std::vector<std::size_t>> rowsChangedSince(std::int64_t revision) const override;
  // The part: what the model screens show of the other concerns.
  bool isLoading(const std::string& model) const override { return wiring_.isLoading(model); }
  bool isRunning(const std::string& model) const override { return wiring_.isRunning(model); }
  bool ownsModel(const std::string& model) const override { return wiring_.ownsModel(model); }
  std::optional<std::string> calibrationRefusal(const PlacementPlan& plan,
                                                const ModelSettings& settings) const override {
    return wiring_.calibrationRefusal(plan, settings);
  }
  const std::optional<DailyStatus>& status() const override { return wiring_.status(); }
  const std::optional<std::string>& command() const override { return wiring_.command(); }
  const std::string& output() const override { return wiring_.output(); }
  const std::string& metalState() const override { return wiring_.metalState(); }
  const std::optional<std::string>& metalModel() const override { return wiring_.metalModel(); }
  const std::vector<GPUDevice>& gpus() const override { return wiring_.gpus(); }
  bool canStart() const override { return wiring_.canStart(); }
  bool canStop() const override { return wiring_.canStop(); }
  bool canDeferEject() const override { return wiring_.canDeferEject(); }
  bool canLoadOwner(bool metal, const std::optional<NativeRuntimeTarget>& target,
                    const std::optional<std::string>& reloadingMetalModel) const override {
    return wiring_.canLoadOwner(metal, target, reloadingMetalModel);
  }
  std::optional<std::string> calibrationStartRefusal() const override {
    return wiring_.calibrationStartRefusal();
  }
  const DraftMap& drafts() const override { return wiring_.drafts(); }
  const ConfigStore& configs() const override { return wiring_.configs(); }
  std::int64_t configsRevision() const override { return wiring_.configsRevision(); }
  std::optional<std::vector<std::string>> configsChangedSince(std::int64_t revision) const override {
    return wiring_.configsChangedSince(revision);
  }
  const std::vector<ModelFolder>& folders() const override { return wiring_.folders(); }
  const std::optional<std::string>& folderListError() const override { return wiring_.folderListError(); }
  const std::vector<ExternalAPI>& externalAPIs() const override { return wiring_.externalAPIs(); }
  const std::optional<ClientSettings>& clients() const override { return wiring_.clients(); }
  std::optional<AgentSettingsRecommendation> agentSettings() const override;
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }
  QMetaObject::Connection onChanged(QObject* context, std::function<void(Changes)> react) override {
    return plumbing_.onChanged(context, std::move(react));
  }

  // The part's actions, handed on to the store, which carries them out.
  void load(const std::string& model) override { wiring_.load(model); }
  void eject(const std::optional<std::string>& model) override { wiring_.eject(model); }
  void save(const std::string& model, bool load) override { wiring_.save(model, load); }
  void adopt(const std::string& model, const std::string& profile) override { wiring_.adopt(model, profile); }
  void measure(const std::string& model) override { wiring_.measure(model); }
  void setEngine(const std::string& model, const std::string& engine) override {
    wiring_.setEngine(model, engine);
  }
  void loadEngines() override { wiring_.loadEngines(); }
  void loadPlan(const std::string& model, bool force, bool preserveDraft, double deadline,
                std::function<void()> then = {}) override {
    wiring_.loadPlan(model, force, preserveDraft, deadline, std::move(then));
  }
  void newConfig(const std::string& model, const std::optional<GPUDevice>& gpu) override {
    wiring_.newConfig(model, gpu);
  }
  void setDrafts(DraftMap value) override;
  void setSelection(std::optional<pages::Selection> value) override { wiring_.select(std::move(value)); }

  const std::set<std::string>& planning() const { return state_.planning_; }
  // The first row of that id, as a search from the front finds it; none when no row has it.
  const ModelRow* findRow(const std::string& id) const;

  // The catalogue's reads: the latest one begun alone publishes.
  CatalogueReads::Token beginCatalogueRead() { return state_.catalogueReads_.begin(); }
  bool catalogueReadApplies(CatalogueReads::Token generation) const {
    return state_.catalogueReads_.applies(generation);
  }
  std::int64_t modelReadGeneration() const { return state_.catalogueReads_.latest().count(); }
  // What was read of the catalogue so far no longer applies (the fixtures).
  void outdateCatalogue() { state_.catalogueReads_.outdate(); }

  // Written by the store's reads and actions and by its fixtures: each compares with the old value
  // and tells of a change (the last stores only).
  void setRows(std::vector<ModelRow> value);
  void setEngines(EngineMap value);
  void setPlans(PlanMap value);
  void setPlanErrors(TextMap value);
  void setCalibrations(CalibrationMap value);
  void setPlanning(std::set<std::string> value);

 private:
  // Keeps which rows a write changed, for the views that follow them row by row.
  void noteRowsChange(std::optional<std::vector<std::size_t>> places);

  Wiring wiring_;
  ConcernPlumbing plumbing_;
  ModelsState state_;
  // `findRow`'s index of the rows by id; dropped when a write moves an id.
  mutable std::optional<std::unordered_map<std::string, std::size_t>> rowIndex_;
};

}  // namespace store
