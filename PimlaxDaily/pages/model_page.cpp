#include "pages/model_page.h"

#include <algorithm>

#include "l10n/localized.h"
#include "status/draft_summary.h"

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

std::vector<ModelConfigurationLine> modelConfigurationLines(const ConfigStore& configs,
                                                            const std::string& model,
                                                            const std::vector<GPUDevice>& connected) {
  std::vector<ModelConfigurationLine> lines;
  const auto fallback = configs.defaults.find(model);
  for (const auto& listed : configs.of(model)) {
    const auto stored = configs.configurations.find(listed.name);
    const Configuration& config = stored != configs.configurations.end() ? stored->second : listed;
    if (!config.missing(connected).empty()) continue;
    const bool isDefault = fallback != configs.defaults.end() && fallback->second == config.name;
    std::string gpus;
    for (const auto& gpu : config.gpus) gpus += (gpus.empty() ? "" : " + ") + gpu.name;
    lines.push_back({config.name, isDefault ? "star.fill" : "square.stack.3d.up",
                     isDefault ? ColourRole::defaultMark : ColourRole::secondary, gpus});
  }
  return lines;
}

bool showsProfileSection(const std::optional<PlacementPlan>& plan) { return plan && !plan->metal; }

std::string profileText(const std::optional<ModelSettings>& draft, const PlacementPlan& plan) {
  return draft ? draft->httpProfileJSON : ModelSettings::initial(plan).httpProfileJSON;
}

ModelSettings profileEdited(const std::optional<ModelSettings>& draft, const PlacementPlan& plan,
                            const std::string& text) {
  ModelSettings edited = draft ? *draft : ModelSettings::initial(plan);
  edited.httpProfileJSON = text;
  return edited;
}

bool profileSaveEnabled(bool commandRunning, const std::optional<ModelSettings>& draft,
                        const PlacementPlan& plan) {
  if (commandRunning) return false;
  const std::string& saved = plan.settings.httpProfileJSON;
  const std::string& edited = draft ? draft->httpProfileJSON : saved;
  const bool mismatched = plan.settings.httpProfileBindingMatches == false;
  return edited != saved || mismatched;
}

}  // namespace pages
