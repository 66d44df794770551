#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calibration/calibration_result.h"
#include "catalog/model_engines.h"
#include "catalog/model_row.h"
#include "placement/placement_plan.h"
#include "store/store_types.h"

namespace store {

// The model list, its engines, plans and calibrations: the store's state of this concern. Only the store
// writes it, through its actions; screens read it through the store's getters and include this header for its
// types.
class ModelsState {
 private:
  friend class ModelsModel;

  std::vector<ModelRow> rows_{};
  EngineMap engines_{};
  PlanMap plans_{};
  TextMap planErrors_{};
  CalibrationMap calibrations_{};
  std::set<std::string> planning_{};
  CatalogueReads catalogueReads_;
  // The last writes that changed `rows_`: the revision each made and the places of the rows it
  // rewrote, none when it added, removed or moved rows.
  struct RowsChange {
    std::int64_t revision = 0;
    std::optional<std::vector<std::size_t>> places;
  };
  std::int64_t rowsRevision_ = 0;
  std::deque<RowsChange> rowsChanges_;
};

}  // namespace store
