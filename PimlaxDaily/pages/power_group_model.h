#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pages/http_profile_section_model.h"
#include "pages/load_settings_form.h"

// The power group of the load-settings form: the GPU power section and,
// when the page asks for it, the HTTP-profile section.
namespace pages {

enum class PowerContent { firmwareManaged, romFixed, adjustable };

// The power slider: 30 positions shown as 10 to 300 W.
inline constexpr std::int64_t powerMinW = 10;
inline constexpr std::int64_t powerMaxW = 300;
inline constexpr std::int64_t powerStepW = 10;

struct PowerGroupModel {
  bool powerShown = false;  // left out for a Metal plan
  std::string header;       // "GPU", as written
  bool powerEnabled = false;
  PowerContent content = PowerContent::adjustable;
  std::string rowLabel;
  std::string rowValue;
  ColourRole rowValueTint = ColourRole::primary;
  std::optional<std::string> caption;
  int sliderPosition = 0;  // the nearest position to the stored watts
  bool profileShown = false;
  bool profileEnabled = true;
  std::optional<HTTPProfileSectionModel> profile;
};

PowerGroupModel powerGroup(const LoadSettingsInput& input);

// Moving the slider: the watts of position `k`, marked as the user's choice.
ModelSettings choosingPowerPosition(const ModelSettings& settings, int k);
ModelSettings choosingProfileText(const ModelSettings& settings, std::string text);

}  // namespace pages
