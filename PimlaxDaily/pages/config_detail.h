#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs/configuration.h"
#include "pages/config_panel.h"
#include "pages/sd_files.h"
#include "placement/gpu_device.h"
#include "placement/model_settings.h"
#include "placement/placement_plan.h"

// The configuration editor decided without a screen: its derived values, the header's status
// line, the two buttons and the menu item's states, the notices in order, the layout's column
// count and the name rules of the in-place rename.
namespace pages {

struct ConfigDetailFacts {
  std::string name;
  std::string nameText;
  std::optional<Configuration> stored;  // none: never saved
  std::optional<PlacementPlan> plan;
  std::optional<ModelSettings> settings;  // the draft with unsaved edits
  std::vector<GPUDevice> gpus;            // the store's connected GPUs
  OwnerCheck canLoadOwner;
  bool running = false;        // the model runs
  bool loading = false;        // the model is loading
  bool configRunning = false;  // this configuration runs
  bool changed = false;        // the draft differs from the saved form
  bool busy = false;           // an action runs
  bool isDefault = false;      // the model's default names this configuration
  bool progress = false;       // the status carries a load progress
  std::optional<std::string> refusal;
  std::optional<std::string> changeRefusal;  // why the service refused the last change of it
  // Set when the file holds another state than the one the draft was started from: what it says,
  // and the values as saved now.
  std::optional<std::string> conflict;
  std::vector<std::string> conflictLines;
  // The conflict is a delete: nothing in the file is overwritten, so a save of the edits is offered.
  bool conflictDeleted = false;
  // What became of its last save when the service stopped answering after it was sent.
  std::optional<std::string> saveOutcome;
  std::optional<std::string> loadFailure;  // why its last Load failed
};

struct ConfigDetailValues {
  std::vector<std::string> missingGPUs;
  bool gpuChoiceNeeded = false;
  bool saveable = false;
  std::optional<std::string> speculativeBlock;
  bool loadable = false;
  bool reviewNeeded = false;
  bool versionUnchecked = false;
  friend bool operator==(const ConfigDetailValues&, const ConfigDetailValues&) = default;
};

ConfigDetailValues configDetailValues(const ConfigDetailFacts& facts);

struct ConfigNotice {
  enum class Kind {
    conflict,
    changeRefused,
    saveOutcome,
    speculative,
    review,
    versionUnchecked,
    refusal,
    blocker,
    planFacts,
    gpuChoice,
    missing,
    progress
  };
  Kind kind;
  std::string text;                // empty for the plan facts and the progress
  std::vector<std::string> lines;  // the review notice's changes
  friend bool operator==(const ConfigNotice&, const ConfigNotice&) = default;
};

struct ConfigDetailView {
  std::string status;
  ColourRole statusTone = ColourRole::secondary;
  bool saveEnabled = false;
  std::string loadLabel;
  bool loadEnabled = false;
  bool rebind = false;  // Load stores the current HTTP profile again
  std::string loadTooltip;
  bool makeDefaultEnabled = false;
  bool menuEnabled = false;
  bool agentEntry = false;
  std::vector<ConfigNotice> notices;
  friend bool operator==(const ConfigDetailView&, const ConfigDetailView&) = default;
};

ConfigDetailView configDetailView(const ConfigDetailFacts& facts, const ConfigDetailValues& values);

// Three columns from 1350 wide, two from 1050, else one.
int configDetailColumns(int width);

// The name as the editor sends it: blanks (space separators and tabs) off both ends.
std::string trimmedConfigName(std::string_view text);
// The edited name is worth sending: not blank and not the stored name.
bool configRenamed(const std::string& name, const std::string& nameText);
// What breaks the service's rule of configuration names in `name` as sent, in the order the service
// looks: empty, over 64 characters, a leading "-", a control character (C0, DEL or C1), white space
// (the Unicode property) at either end; then what would make a new name show as something else
// (`unicode::shownNameFault`): a bidirectional control, a line or paragraph separator, nothing
// visible.
enum class ConfigNameFault { none, empty, length, dash, control, whiteSpace, bidi, lineBreak, invisible };
ConfigNameFault configNameFault(std::string_view name);
// Why the edited name cannot be given to the configuration `name`, said where it is typed: another
// configuration in `taken` holds it (also written in another Unicode form: equal once both are in
// NFC, the two would show as one name), or the service would refuse its form. None when it can be sent
// or is not sent at all (blank or unchanged).
std::optional<std::string> configNameRefusal(const std::string& name, const std::string& nameText,
                                             const std::vector<std::string>& taken);

}  // namespace pages
