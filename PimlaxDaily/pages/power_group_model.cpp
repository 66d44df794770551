/*
 * Derives what the power group shows from the load-settings input, and applies the user's edits to
 * a copy of the settings. The display side picks one of three power contents from the plan and
 * settings; the edit side turns a slider position back into watts with the same minimum and step.
 */
#include "pages/power_group_model.h"

#include <algorithm>

#include "l10n/localized.h"
#include "placement/placement_plan.h"
#include "records/texts.h"

namespace pages {

PowerGroupModel powerGroup(const LoadSettingsInput& input) {
  PowerGroupModel g;
  const PlacementPlan* plan = input.plan;
  const ModelSettings& settings = input.settings;
  const bool explicitPlacement = settings.gpuPlacement.has_value();
  // Without a plan the section still shows, but the next test leaves it disabled.
  g.powerShown = !(plan && plan->metal);
  g.header = "GPU";
  g.powerEnabled = plan && !explicitPlacement;
  std::optional<std::int64_t> fixed = plan ? plan->fixedPowerWatts(settings) : std::nullopt;
  // Firmware management is tested first, so it wins even when a fixed wattage is also known.
  if (plan && plan->firmwareManagedPower(settings)) {
    g.content = PowerContent::firmwareManaged;
    g.rowLabel = l10n::L("電力上限");
    g.rowValue = l10n::L("ファームウェア管理");
    g.rowValueTint = ColourRole::secondary;
    g.caption = l10n::L("このGPUの電力はファームウェアが管理します。アプリからは設定できません。");
  } else if (fixed) {
    g.content = PowerContent::romFixed;
    g.rowLabel = l10n::L("電力上限（ROM固定）");
    g.rowValue = records::decimal(*fixed) + " W";
    g.caption = l10n::L("BlackmagicのROM既定値を使用します。可変の電力設定には対応していません。");
  } else {
    g.content = PowerContent::adjustable;
    g.rowLabel = l10n::L("電力上限");
    g.rowValue = records::decimal(settings.powerW()) + " W";
    // The nearest position: a stored value off the grid keeps its value.
    const std::int64_t watts = std::clamp(settings.powerW(), powerMinW, powerMaxW);
    // Adding half a step rounds to the nearest position: 254 W gives (244 + 5) / 10 = 24, the 250
    // W position, while 255 W gives 25. The clamp above keeps the result within 0 to 29.
    g.sliderPosition = int((watts - powerMinW + powerStepW / 2) / powerStepW);
  }
  g.profileShown = input.showHTTPProfile;
  g.profileEnabled = !explicitPlacement;
  // The profile stays unset when the section is hidden, so test it before use.
  if (g.profileShown)
    g.profile = httpProfileSection(settings.httpProfileJSON, settings.httpProfileVersionSummary,
                                   settings.httpProfileBindingMatches);
  return g;
}

ModelSettings choosingPowerPosition(const ModelSettings& settings, int k) {
  // This is the highest index, not the count: (300 - 10) / 10 = 29.
  const std::int64_t positions = (powerMaxW - powerMinW) / powerStepW;
  ModelSettings out = settings;
  // Positions outside the range land on its ends: -3 stores 10 W and 40 stores 300 W.
  out.setPowerW(powerMinW + std::clamp<std::int64_t>(k, 0, positions) * powerStepW);
  return out;
}

ModelSettings choosingProfileText(const ModelSettings& settings, std::string text) {
  ModelSettings out = settings;
  out.httpProfileJSON = std::move(text);
  return out;
}

}  // namespace pages
