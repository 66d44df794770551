#pragma once

#include <optional>
#include <string>

#include "look/colour_role.h"

class ModelSettings;
struct PlacementPlan;

// What the load-settings form is given, and the words its page models share.
namespace pages {

enum class LoadSettingsPart { all, placement, launch, power };

inline bool showsPlacement(LoadSettingsPart part) {
  return part == LoadSettingsPart::all || part == LoadSettingsPart::placement;
}
inline bool showsLaunch(LoadSettingsPart part) {
  return part == LoadSettingsPart::all || part == LoadSettingsPart::launch;
}
inline bool showsPower(LoadSettingsPart part) {
  return part == LoadSettingsPart::all || part == LoadSettingsPart::power;
}

// The form's inputs as one value: the plan (absent while it is read or when
// reading failed), the settings under edit, why the plan could not be read,
// whether the power group also shows the HTTP profile, and the part shown.
struct LoadSettingsInput {
  const PlacementPlan* plan = nullptr;
  const ModelSettings& settings;
  std::optional<std::string> planError;
  bool showHTTPProfile = false;
  LoadSettingsPart part = LoadSettingsPart::all;
};

}  // namespace pages
