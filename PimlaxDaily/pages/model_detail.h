#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_settings_recommendation.h"
#include "catalog/model_engines.h"
#include "catalog/model_row.h"
#include "placement/model_settings.h"
#include "placement/native_runtime_target.h"
#include "placement/placement_plan.h"
#include "status/daily_status.h"

// What the detail page of one model shows and what its buttons call, decided without a screen.
// The store's answers come in as values and functions, so every rule is tested on its own.
namespace pages {

// ---- The action row.

// What the row reads: the page's row, plan and running flag, and the store's state.
struct ModelActionInputs {
  std::string id;
  ModelRow row;
  std::optional<PlacementPlan> plan;
  bool running = false;
  std::optional<ModelSettings> draft;
  bool busy = false;  // an action runs (the store's command is set)
  const std::optional<DailyStatus>* status = nullptr;
  bool canStop = false;
  bool canDeferEject = false;
  std::function<std::optional<std::string>(const PlacementPlan&, const ModelSettings&)> calibrationRefusal;
  std::function<bool(bool metal, const std::optional<NativeRuntimeTarget>& target,
                     const std::optional<std::string>& reloadingMetalModel)>
      canLoadOwner;
};

struct ModelActionFlags {
  bool accepted = false;
  bool loadable = false;
  bool changed = false;
  bool ownerReady = false;
  bool busy = false;
  friend bool operator==(const ModelActionFlags&, const ModelActionFlags&) = default;
};

// Registered and running (A), registered and stopped (B), not registered (C).
enum class ModelActionSet { running, stopped, unregistered };

// The one store call a button makes, always with the page's model id.
enum class ModelActionCall { save, saveAndLoad, load, eject };

struct ModelActionButton {
  std::string label;
  bool prominent = false;
  bool enabled = false;
  ModelActionCall call = ModelActionCall::save;
  friend bool operator==(const ModelActionButton&, const ModelActionButton&) = default;
};

struct ModelActions {
  ModelActionSet set = ModelActionSet::unregistered;
  ModelActionFlags flags;
  std::vector<ModelActionButton> buttons;
};

ModelActionFlags modelActionFlags(const ModelActionInputs& in);
ModelActions modelActions(const ModelActionInputs& in);

// ---- The page.

// The state line under the title: the text and whether it is drawn green (else secondary).
struct StateLine {
  std::string text;
  bool green = false;
  friend bool operator==(const StateLine&, const StateLine&) = default;
};
// Without a row (it left the model list) the line is empty.
StateLine modelStateLine(const std::optional<ModelRow>& row, bool running, bool loading);

// The caption under the plain progress bar: loaded, the running action's title, or not loaded.
std::string progressCaption(bool running, const std::optional<std::string>& command);
// The load progress view replaces the bar while the status carries a load of this loading model.
bool showsLoadProgress(const std::optional<DailyStatus>& status, bool loading);

// The calibration section's presence and its measure permission.
struct CalibrationRule {
  bool shown = false;
  bool canAdopt = false;
  bool canMeasure = false;
  friend bool operator==(const CalibrationRule&, const CalibrationRule&) = default;
};
CalibrationRule calibrationRule(const std::optional<ModelRow>& row, const std::optional<PlacementPlan>& plan,
                                const std::optional<ModelSettings>& draft, bool busy, bool canStart,
                                const std::optional<std::string>& calibrationStartRefusal);

// The engine picker: shown for an entry with at least two engines.
struct EngineOption {
  std::string title;  // not looked up
  std::string value;
  friend bool operator==(const EngineOption&, const EngineOption&) = default;
};
struct EngineSection {
  std::vector<EngineOption> options;
  std::string saved;
  bool vllmNote = false;
  friend bool operator==(const EngineSection&, const EngineSection&) = default;
};
std::optional<EngineSection> engineSection(const std::optional<ModelEngines>& engines);

// The agent connection of a Mac GPU plan: the advice line and the harness line.
struct MetalAgentLines {
  std::string advice;
  std::string harness;
  friend bool operator==(const MetalAgentLines&, const MetalAgentLines&) = default;
};
std::optional<MetalAgentLines> metalAgentLines(const std::optional<PlacementPlan>& plan);
// The recommendation the agent section shows: the store's, only when it is for this model.
std::optional<AgentSettingsRecommendation> agentRecommendationFor(
    const std::string& id, const std::optional<AgentSettingsRecommendation>& recommendation);

// The running status's sections: those titled model, session and recent requests (looked up),
// in the status's order; empty whenever the placeholder stands instead.
std::vector<DailyStatus::Section> runningSections(const std::optional<DailyStatus>& status, bool running,
                                                  const std::optional<PlacementPlan>& plan);

// The API row: the address shown and the text the copy button copies.
struct APIRow {
  std::string shown;
  std::string copied;
  bool canCopy = false;
  friend bool operator==(const APIRow&, const APIRow&) = default;
};
APIRow apiRow(const std::optional<PlacementPlan>& plan, const std::optional<DailyStatus>& status,
              const std::optional<std::string>& clientBaseURL, bool running);

// The output pane's text: "—" for an empty output; cleaned and bounded as
// any outside text, keeping its last 400 lines.
std::string outputPaneText(const std::string& output);

// Settings the form edits when neither a draft nor a plan exists.
ModelSettings fallbackSettings();
// The value of the form's binding: the draft, else the plan's initial settings, else the fallback.
ModelSettings formSettings(const std::optional<ModelSettings>& draft,
                           const std::optional<PlacementPlan>& plan);

// The reads when the page is shown.
struct ShownReads {
  bool plan = false;
  bool engines = false;
  friend bool operator==(const ShownReads&, const ShownReads&) = default;
};
ShownReads shownReads(const std::optional<ModelRow>& row);

}  // namespace pages
