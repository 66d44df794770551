#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pages/load_settings_form.h"
#include "pages/speculative_section_model.h"

// The launch group of the load-settings form: the speculative section, then
// the Context and output-limit section.
namespace pages {

struct LaunchGroupModel {
  SpeculativeSectionModel speculative;
  bool speculativeEnabled = true;
  std::string header;
  bool sectionEnabled = false;
  std::string contextTitle;  // shown as written
  std::string contextValue;
  ColourRole contextTint = ColourRole::primary;
  // The Context list in slider order, the position shown and the slider's top.
  std::vector<std::int64_t> contexts;
  int contextPosition = 0;
  int contextTop = 1;
  bool contextEnabled = false;
  std::optional<std::string> contextRefusal;  // why the plan will not load this Context
  std::optional<std::string> metalLayersNote;
  std::optional<std::string> memorySummary;
  std::optional<std::string> largestCandidate;
  std::optional<std::int64_t> smaller;  // the smaller Context the link offers
  std::string smallerText;
  std::string contextHelp;
  std::string outputTitle;
  std::string outputValue;
  bool outputEnabled = true;
  std::vector<std::int64_t> outputs;
  int outputPosition = 0;
  std::string applyNote;
};

LaunchGroupModel launchGroup(const LoadSettingsInput& input);

// "32K token", "1023 token": the Context as its value row reads.
std::string contextValueText(std::int64_t tokens);

// Why a Load of these settings cannot ask for their Context: the plan does not offer it, with the
// values it does offer. None when it does, or names none.
std::optional<std::string> contextOfferRefusal(const PlacementPlan& plan, const ModelSettings& settings);

// "24Kに小さくする", "900 tokenに小さくする": the smaller-Context link (the key
// has no row, so it reads in Japanese in every language).
std::string smallerContextText(std::int64_t tokens);

// What moving a slider to position `k` writes; the settings unchanged for a
// position outside the list.
ModelSettings choosingContextPosition(const PlacementPlan& plan, const ModelSettings& settings, int k);
ModelSettings choosingOutputPosition(const LaunchGroupModel& group, const ModelSettings& settings, int k);
ModelSettings choosingContextTokens(const ModelSettings& settings, std::int64_t tokens);

}  // namespace pages
