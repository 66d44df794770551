/*
 * Supplies the texts, configuration lines and HTTP profile edits for the page of a registered
 * model. Configuration lines are either built whole by modelConfigurationLines or patched for a
 * few changed names by updateModelConfigurationLines; both go through configurationLine, so a line
 * looks the same either way. The profile functions work on a draft when there is one and otherwise
 * start from the plan, and they return new values instead of altering the store.
 */
#include "pages/model_page.h"

#include <algorithm>

#include "l10n/localized.h"
#include "status/draft_summary.h"
#include "unicode/normalization.h"
#include "unicode/shown_names.h"

namespace pages {

RoleText modelStateLine(bool running, bool added) {
  if (running) return {l10n::L("稼働中"), ColourRole::ready};
  if (added) return {l10n::L("登録済み・未検証"), ColourRole::secondary};
  return {l10n::L("登録済み"), ColourRole::secondary};
}

std::string modelSummaryLine(const std::optional<PlacementPlan>& plan, bool owns, bool metal,
                             const std::optional<DailyStatus>& status) {
  std::optional<ModelSettings> next;
  if (plan) next = plan->settings;
  return speculationSummary(next, owns, metal, status ? status->speculativeMode : std::nullopt,
                            status ? status->ownerState : std::nullopt);
}

namespace {

// None for a configuration with a GPU that is not connected.
std::optional<ModelConfigurationLine> configurationLine(const ConfigStore& configs,
                                                        const Configuration& config,
                                                        const std::vector<GPUDevice>& connected) {
  if (!config.missing(connected).empty()) return std::nullopt;
  const auto fallback = configs.defaults.find(config.model);
  // The star goes to the configuration whose name the defaults hold for its model; a model without
  // an entry has no starred line.
  const bool isDefault = fallback != configs.defaults.end() && fallback->second == config.name;
  std::string gpus;
  // The separator is added only once something precedes it, so two GPUs A and B read "A + B".
  for (const auto& gpu : config.gpus) gpus += (gpus.empty() ? "" : " + ") + unicode::shownAsHeld(gpu.name);
  return ModelConfigurationLine{config.name, isDefault ? "star.fill" : "square.stack.3d.up",
                                isDefault ? ColourRole::defaultMark : ColourRole::secondary, gpus};
}

}  // namespace

std::vector<ModelConfigurationLine> modelConfigurationLines(const ConfigStore& configs,
                                                            const std::string& model,
                                                            const std::vector<GPUDevice>& connected) {
  std::vector<ModelConfigurationLine> lines;
  for (const auto& listed : configs.of(model)) {
    const auto stored = configs.configurations.find(listed.name);
    // The stored configuration is preferred to the listed one, which serves only when the name is
    // not in the map.
    const Configuration& config = stored != configs.configurations.end() ? *stored->second : listed;
    if (auto line = configurationLine(configs, config, connected)) lines.push_back(std::move(*line));
  }
  return lines;
}

void updateModelConfigurationLines(std::vector<ModelConfigurationLine>& lines,
                                   const std::vector<std::string>& names, const ConfigStore& configs,
                                   const std::string& model, const std::vector<GPUDevice>& connected) {
  // Every named line is removed first and put back only if it still qualifies. A configuration
  // that was deleted, moved to another model or lost a GPU thus disappears, and a changed one is
  // not doubled.
  std::erase_if(lines, [&names](const ModelConfigurationLine& line) {
    return std::find(names.begin(), names.end(), line.name) != names.end();
  });
  // The order of `ConfigStore::of`: by the names' composed forms, equal ones as the map keeps them.
  const auto key = [](const std::string& name) { return std::pair(unicode::nfc(name), name); };
  // Each name should occur once in the list, since each occurrence inserts a line.
  for (const auto& name : names) {
    const auto stored = configs.configurations.find(name);
    if (stored == configs.configurations.end() || stored->second->model != model) continue;
    auto line = configurationLine(configs, stored->second, connected);
    if (!line) continue;
    const auto wanted = key(name);
    // Finds the first line that sorts after the new one, which relies on the lines being in order
    // already: "b" goes between "a" and "c", and "d" goes to the end.
    const auto at = std::find_if(lines.begin(), lines.end(), [&](const ModelConfigurationLine& other) {
      return wanted < key(other.name);
    });
    lines.insert(at, std::move(*line));
  }
}

bool showsProfileSection(const std::optional<PlacementPlan>& plan) { return plan && !plan->metal; }

std::string profileText(const std::optional<ModelSettings>& draft, const PlacementPlan& plan) {
  return draft ? draft->httpProfileJSON : ModelSettings::initial(plan).httpProfileJSON;
}

ModelSettings profileEdited(const std::optional<ModelSettings>& draft, const PlacementPlan& plan,
                            const std::string& text) {
  // Without a draft the edit starts from the plan's initial settings, so the other fields hold
  // usable values when the result becomes the draft.
  ModelSettings edited = draft ? *draft : ModelSettings::initial(plan);
  edited.httpProfileJSON = text;
  return edited;
}

bool profileSaveEnabled(bool commandRunning, const std::optional<ModelSettings>& draft,
                        const PlacementPlan& plan) {
  if (commandRunning) return false;
  const std::string& saved = plan.settings.httpProfileJSON;
  // Without a draft the text equals the saved one, so only a binding mismatch can enable saving.
  const std::string& edited = draft ? draft->httpProfileJSON : saved;
  // Comparing the optional with false is true only for a stored false; an unknown binding does not
  // count as a mismatch.
  const bool mismatched = plan.settings.httpProfileBindingMatches == false;
  return edited != saved || mismatched;
}

}  // namespace pages
