#include "tools/probe_records.h"

namespace probe {

json settingsJson(const ModelSettings& s) {
  return {{"amdLayers", s.amdLayers},
          {"amdLayersMin", optionalOf(s.amdLayersMin)},
          {"amdLayersMax", optionalOf(s.amdLayersMax)},
          {"defaultMaxTokens", s.defaultMaxTokens},
          {"powerW", s.powerW()},
          {"powerWSet", s.powerWSet},
          {"contextPlacement", optionalOf(s.contextPlacement)},
          {"contextPlacementEdited", s.contextPlacementEdited},
          {"gpuPlacement", optionalOf(s.gpuPlacement)},
          {"gpuPlacementEdited", s.gpuPlacementEdited},
          {"metal", s.metal},
          {"speculativeMode", rawValue(s.speculativeMode)},
          {"draftDevice", rawValue(s.draftDevice)},
          {"contextTokens", s.contextTokens},
          {"metalLevel", s.metalLevel},
          {"metalLevels", s.metalLevels},
          {"metalLevelSet", s.metalLevelSet},
          {"httpProfileJSON", s.httpProfileJSON},
          {"httpProfileBindingMatches", optionalOf(s.httpProfileBindingMatches)},
          {"httpProfileVersionSummary", s.httpProfileVersionSummary},
          {"httpProfileChanges", s.httpProfileChanges}};
}

}  // namespace probe
