#include "configs/settings_objects.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A request written as the tool reads it; null should its text ever fail to
// read back, since the object sent must never fail.
json placementObject(const GPUPlacementRequest& request) {
  json object = json::parse(request.json(), nullptr, false);
  return object.is_discarded() ? json() : object;
}

json optionalInteger(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(); }

}  // namespace

json configObject(const ModelSettings& s) {
  json out = json::object();
  out["amd_layers"] = s.amdLayers;
  out["amd_layers_min"] = optionalInteger(s.amdLayersMin);
  out["amd_layers_max"] = optionalInteger(s.amdLayersMax);
  out["default_max_tokens"] = s.defaultMaxTokens;
  out["context_tokens"] = s.contextTokens;
  out["speculative_mode"] = wireName(s.speculativeMode);
  out["draft_device"] = wireName(s.draftDevice);
  if (s.powerWSet) out["power_w"] = s.powerW();
  // A placement edited away is sent as null so that the saved one is cleared.
  if (s.contextPlacement || s.contextPlacementEdited)
    out["context_placement"] = s.contextPlacement && !s.contextPlacement->devices.empty()
                                   ? placementObject(*s.contextPlacement)
                                   : json();
  out["gpu_placement"] = s.gpuPlacement ? placementObject(*s.gpuPlacement) : json();
  // One level means there was no choice to keep.
  if (s.metalLevels.size() >= 2) out["metal_level"] = s.metalLevel;
  return out;
}

ModelSettings applying(const ModelSettings& base, const ModelSettings& applied) {
  ModelSettings out = applied;
  if (!applied.powerWSet) {
    out.setPowerW(base.powerW());
    out.powerWSet = false;
  }
  out.metal = base.metal;
  if (!applied.metalLevelSet) out.metalLevel = base.metalLevel;
  out.metalLevels = base.metalLevels;
  out.metalLevelSet = true;
  out.httpProfileJSON = base.httpProfileJSON;
  out.httpProfileBindingMatches = base.httpProfileBindingMatches;
  out.httpProfileVersionSummary = base.httpProfileVersionSummary;
  out.httpProfileChanges = base.httpProfileChanges;
  return out;
}

const ModelSettings& placeholder() {
  static const ModelSettings settings(0, std::nullopt, std::nullopt, -1, 300);
  return settings;
}
