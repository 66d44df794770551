#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/model_row.h"
#include "configs/config_store.h"
#include "placement/model_settings.h"
#include "placement/native_runtime_target.h"
#include "placement/placement_plan.h"

// The configuration panel decided without a screen: its entries in the store's order, the grid's
// column count, and each entry's Load button.
namespace pages {

struct ConfigPanelEntry {
  std::string name;     // what the store is asked by
  std::string title;    // the name as shown
  std::string modelId;  // empty when the store knows no model for the name
  std::string modelTitle;
  bool last = false;       // the first of the recent (or default) names
  bool isDefault = false;  // the model's default configuration
  bool saved = false;
  std::string gpuText;
  std::optional<std::string> planTask;  // the model row's id; none without a row
  friend bool operator==(const ConfigPanelEntry&, const ConfigPanelEntry&) = default;
};

std::vector<ConfigPanelEntry> configPanelEntries(
    const std::vector<std::string>& order, const ConfigStore& store,
    const std::function<std::optional<std::string>(const std::string&)>& configModel,
    const std::vector<ModelRow>& rows, const std::vector<std::string>& recentOrDefault);
// The same with the model rows found by id (the first of equal ids).
std::vector<ConfigPanelEntry> configPanelEntries(
    const std::vector<std::string>& order, const ConfigStore& store,
    const std::function<std::optional<std::string>(const std::string&)>& configModel,
    const std::function<const ModelRow*(const std::string&)>& findRow,
    const std::vector<std::string>& recentOrDefault);
// Reads again what an entry shows besides its own configuration (its model's row, whether it was
// used last, whether it is its model's default): an entry kept from an earlier read of the same
// configuration then equals one read afresh. True when any of that changed.
bool refreshConfigPanelEntry(ConfigPanelEntry& entry, const ConfigStore& store,
                             const std::function<const ModelRow*(const std::string&)>& findRow,
                             const std::vector<std::string>& recentOrDefault);

// Fixed 168-wide cards with 12 between them in a viewport `width` wide (insets already taken off).
int configGridColumns(int width);

// What the Load button of one configuration is decided from.
struct ConfigLoadConditions {
  bool saved = false;
  bool running = false;
  bool loading = false;
  std::optional<std::string> refusal;
  bool noPlan = true;
  bool overBudget = false;
  std::optional<std::string> planRefusal;  // why the plan does not let it load (with overBudget)
  bool ownerRefuses = false;
  bool wrongRuntime = false;
  bool reviewNeeded = false;
  bool busy = false;
  std::optional<std::string> planError;    // the store's plan read error for the model
  std::optional<std::string> loadBlocker;  // the plan's
};

using OwnerCheck = std::function<bool(bool metal, const std::optional<NativeRuntimeTarget>& target)>;

// The store's answers for one configuration, turned into the button's conditions.
struct ConfigLoadFacts {
  bool saved = false;
  bool running = false;
  bool loading = false;
  std::optional<std::string> refusal;
  std::optional<PlacementPlan> plan;
  std::optional<ModelSettings> settings;
  OwnerCheck canLoadOwner;
  bool metalOnly = false;        // the runner is located and runs only the Mac GPU
  std::optional<bool> rowMetal;  // the model row's flag; none without a row
  bool busy = false;             // an action or an image action runs
  std::optional<std::string> planError;
};

ConfigLoadConditions configLoadConditions(const ConfigLoadFacts& facts);

// Why the plan does not let these settings load, in the words of the true cause; none when it does.
std::optional<std::string> planLoadRefusal(const PlacementPlan& plan, const ModelSettings& settings);

// Whether the configuration can be loaded at all with what is known now, and why not: the one rule
// of its Load button, the Model menu's Load item and the Load itself. Not a block: a running or
// loading model, a busy store, a plan not read yet (a Load reads it first). The text is empty for
// a runner that cannot run the model at all.
std::optional<std::string> configLoadBlock(const ConfigLoadConditions& conditions);

struct ConfigLoadButton {
  std::string label;
  bool enabled = false;
  std::string tooltip;  // empty: none
  friend bool operator==(const ConfigLoadButton&, const ConfigLoadButton&) = default;
};

ConfigLoadButton configLoadButton(const ConfigLoadConditions& conditions);

}  // namespace pages
