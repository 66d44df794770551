// How a plan applies its Context policy to settings: the GPUs whose Context
// is meant, the Context that follows, and whether the saved settings already
// carry that selection.
#include <algorithm>
#include <set>

#include "placement/placement_plan.h"

namespace {

// Keeps only id and backend, so connection epochs, layer counts and order play no part when two
// selections are compared. No request and a request without devices both give the empty set.
std::set<GPUContextPolicy::Device> policyDevices(const std::optional<GPUPlacementRequest>& request) {
  std::set<GPUContextPolicy::Device> out;
  if (request)
    for (const auto& a : request->devices) out.insert({a.device_id, a.backend});
  return out;
}

}  // namespace

// When the plan's metal is set and the layer total is known, the first Metal device of the
// inventory takes all layers, whatever s asks for. Otherwise request(s) decides, and one without
// devices counts as no request.
std::optional<GPUPlacementRequest> PlacementPlan::selectionRequest(const ModelSettings& s) const {
  if (metal && gpuInventory && gpuInventory->total_layers) {
    const std::int64_t total = *gpuInventory->total_layers;
    for (const auto& d : gpuInventory->devices)
      if (d.backend == "metal")
        return GPUPlacementRequest(total, {{d.device_id, d.backend, d.connection_epoch, total}});
  }
  auto r = request(s);
  if (r && r->devices.empty()) return std::nullopt;
  return r;
}

// The edited mark makes needsContextSelectionSave read contextPlacement instead of gpuPlacement
// once these settings are the plan's, even if the selection is absent.
ModelSettings PlacementPlan::withContextSelection(const ModelSettings& s) const {
  if (!contextPolicy) return s;
  ModelSettings out = s;
  out.contextPlacement = selectionRequest(s);
  out.contextPlacementEdited = true;
  return out;
}

// Only contextTokens changes in the result; the selection serves the lookup and is dropped. If the
// policy gives no answer, the tokens stay as they were.
ModelSettings PlacementPlan::resolvingContext(const ModelSettings& s) const {
  if (!contextPolicy) return s;
  ModelSettings out = s;
  if (const auto tokens = contextPolicy->context(withContextSelection(s).contextPlacement))
    out.contextTokens = *tokens;
  return out;
}

// Compares s with the plan's own settings. Moving layers between the same GPUs needs no save by
// itself; another device set or token count does.
bool PlacementPlan::needsContextSelectionSave(const ModelSettings& s) const {
  if (!contextPolicy) return false;
  const auto& saved = settings.contextPlacementEdited ? settings.contextPlacement : settings.gpuPlacement;
  const auto selected = withContextSelection(s).contextPlacement;
  return policyDevices(saved) != policyDevices(selected) || s.contextTokens != settings.contextTokens;
}

// With 0 AMD layers, no full fit and fitting holding 8, 24 and 16, it starts from 24.
ModelSettings ModelSettings::initial(const PlacementPlan& plan) {
  ModelSettings s = plan.settings;
  if (s.amdLayers == 0 && !(plan.fullFit && plan.fullFit->fits) && !plan.fitting.empty())
    s.amdLayers = *std::max_element(plan.fitting.begin(), plan.fitting.end());
  // Built from the layer count just chosen, so it comes first.
  return plan.resolvingContext(s);
}
