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
#include "store/models_state.h"
#include "store/store_changes.h"

namespace store {

// The models' concern: the model list with its index by id and the places its writes changed, the
// engines, plans, plan errors and calibrations, the plans being read and the catalogue's read
// generation. It owns this state and publishes it; what it needs of the rest of the store is handed
// to it where it is built, so that it builds and is tested without the store.
class ModelsModel final {
 public:
  struct Wiring {
    // Told of each change of a published property.
    std::function<void(Property)> changed;
    // Runs a job on the store's executor, off the interface thread: a long list replaced is freed
    // there.
    std::function<void(std::function<void(std::stop_token)>)> offThread;
  };

  explicit ModelsModel(Wiring wiring);

  const std::vector<ModelRow>& rows() const { return state_.rows_; }
  const EngineMap& engines() const { return state_.engines_; }
  const PlanMap& plans() const { return state_.plans_; }
  const TextMap& planErrors() const { return state_.planErrors_; }
  const CalibrationMap& calibrations() const { return state_.calibrations_; }
  const std::set<std::string>& planning() const { return state_.planning_; }
  // The first row of that id, as a search from the front finds it; none when no row has it.
  const ModelRow* findRow(const std::string& id) const;
  std::optional<ModelRow> row(const std::optional<std::string>& model) const;
  // Counts the writes that changed the rows; a view keeps the count it last read them at.
  std::int64_t rowsRevision() const { return state_.rowsRevision_; }
  // The places of the rows rewritten after `revision`, in order; none when rows were added, removed
  // or moved since, or that is no longer known.
  std::optional<std::vector<std::size_t>> rowsChangedSince(std::int64_t revision) const;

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
  // Publishes `value`: true when it differed from the old one.
  template <class T>
  bool publish(Property property, T& field, T value);
  // Keeps which rows a write changed, for the views that follow them row by row.
  void noteRowsChange(std::optional<std::vector<std::size_t>> places);

  Wiring wiring_;
  OwningThread thread_;
  ModelsState state_;
  // `findRow`'s index of the rows by id; dropped when a write moves an id.
  mutable std::optional<std::unordered_map<std::string, std::size_t>> rowIndex_;
};

}  // namespace store
