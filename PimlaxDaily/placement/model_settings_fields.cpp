/*
 * Flattens per-model settings into an ordered list of names and JSON values, and finds an edit's
 * changes by comparing two such lists. A field missing from the list would go unnoticed in the
 * comparison, so a new member of the settings has to be added here too.
 */
#include "placement/model_settings_fields.h"

#include <nlohmann/json.hpp>

namespace {

template <class T>
nlohmann::json fieldOrNull(const std::optional<T>& value) {
  // Null keeps an absent value distinct from zero: amdLayersMin going from absent to 0 counts as a
  // change.
  if (!value) return nullptr;
  // Decided at compile time, so a type without encoded(), such as an integer, takes the other
  // branch and still compiles.
  if constexpr (requires { value->encoded(); }) {
    return value->encoded();
  } else {
    return *value;
  }
}

}  // namespace

std::vector<std::pair<std::string, nlohmann::json>> settingsFields(const ModelSettings& s) {
  return {{"amdLayers", s.amdLayers},
          {"amdLayersMin", fieldOrNull(s.amdLayersMin)},
          {"amdLayersMax", fieldOrNull(s.amdLayersMax)},
          {"defaultMaxTokens", s.defaultMaxTokens},
          {"powerW", s.powerW()},
          {"powerWSet", s.powerWSet},
          {"contextPlacement", fieldOrNull(s.contextPlacement)},
          {"contextPlacementEdited", s.contextPlacementEdited},
          {"gpuPlacement", fieldOrNull(s.gpuPlacement)},
          {"gpuPlacementEdited", s.gpuPlacementEdited},
          {"metal", s.metal},
          {"speculativeMode", wireName(s.speculativeMode)},
          {"draftDevice", wireName(s.draftDevice)},
          {"contextTokens", s.contextTokens},
          {"metalLevel", s.metalLevel},
          {"metalLevels", s.metalLevels},
          {"metalLevelSet", s.metalLevelSet},
          {"httpProfileJSON", s.httpProfileJSON},
          {"httpProfileBindingMatches", fieldOrNull(s.httpProfileBindingMatches)},
          {"httpProfileVersionSummary", s.httpProfileVersionSummary},
          {"httpProfileChanges", s.httpProfileChanges}};
}

std::vector<std::pair<std::string, nlohmann::json>> changedSettingsFields(const ModelSettings& before,
                                                                          const ModelSettings& after) {
  auto old = settingsFields(before);
  auto now = settingsFields(after);
  std::vector<std::pair<std::string, nlohmann::json>> out;
  // Both lists come from the same function, so equal indexes mean the same field. If only
  // contextTokens goes from 32768 to 65536, the result is one pair holding 65536.
  for (std::size_t i = 0; i < now.size(); ++i)
    if (old[i].second != now[i].second) out.push_back(std::move(now[i]));
  return out;
}
