#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calibration/calibration_result.h"
#include "configs/config_store.h"
#include "configs/configuration.h"
#include "pages/selection.h"
#include "placement/model_settings.h"
#include "runtime/daily_cli.h"
#include "store/store_types.h"

namespace store {

// Where a configuration's calibration result was read.
struct CalibrationSource {
  Configuration config;
  std::optional<DailyCLI> cli;
  InventoryReads::Token generation{0};
  friend bool operator==(const CalibrationSource&, const CalibrationSource&) = default;
};

// A configuration changed in its file since its draft was started: what the page tells.
struct ConfigConflict {
  std::string text;
  std::vector<std::string> lines;  // each changed value: "key: then → now"
  bool deleted = false;
  friend bool operator==(const ConfigConflict&, const ConfigConflict&) = default;
  // The text with its changed values, one a line, as a refusal or the output says it.
  std::string message() const {
    std::string whole = text;
    for (const auto& line : lines) whole += "\n" + line;
    return whole;
  }
};

// A save sent to the service that stopped answering before it said how the save ended: what was sent,
// and how many times the service had answered by then (a read of the file after a later answer tells).
struct UnknownSave {
  nlohmann::json sent;  // the configuration's object, without its id
  std::int64_t answersBefore = 0;
};

// Every configuration name sorted for the menus and lists, kept with the names it was made from (saved ones,
// then unsaved, as the maps list them) so that an edit which keeps the names sorts nothing again.
struct SortedConfigNames {
  std::vector<std::string> names;
  std::vector<std::string> sorted;
};

// The configurations, their drafts and calibrations, and the selection: the store's state of this concern.
// Only the store writes it, through its actions; screens read it through the store's getters and include this
// header for its types.
class ConfigsState {
 private:
  friend class DailyModel;

  std::optional<pages::Selection> selection_ = pages::Selection();
  DraftMap drafts_{};
  CalibrationMap configCalibrations_{};
  ConfigStore configs_{};
  std::optional<std::string> configsError_{};
  TextMap configRefusals_{};
  TextMap configOutcomes_{};
  std::map<std::string, UnknownSave> unknownSaves_;
  TextMap loadFailures_{};
  TextMap newConfigs_{};
  std::optional<std::string> renaming_{};
  std::vector<std::string> recentConfigs_{};
  CalibrationSourceMap configCalibrationSources_{};
  ConfigReads configReads_;
  BaseMap draftBases_{};
  std::string configsStamp_{};
  // Derived from `configs_` and `newConfigs_`; refreshed by the queries that read it.
  mutable SortedConfigNames sortedNames_{};
  // The last changes of `configs_`: the revision each made and the names it changed.
  struct ConfigsChange {
    std::int64_t revision = 0;
    std::vector<std::string> names;
  };
  std::int64_t configsRevision_ = 0;
  std::deque<ConfigsChange> configsChanges_;
};

}  // namespace store
