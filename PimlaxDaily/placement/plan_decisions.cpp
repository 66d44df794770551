// Decisions on a plan for given settings: acceptance, loadability, the native
// runtime, power, the Context choice and carrying placements over to
// reconnected GPUs. Pure functions; the callers word their own refusals.
#include <algorithm>
#include <set>

#include "placement/placement_plan.h"

namespace {

// The pointer leads into plan.contexts and is valid only while that plan lives unchanged. With
// duplicate sizes the first wins.
const PlacementPlan::ContextOption* optionFor(const PlacementPlan& plan, std::int64_t tokens) {
  for (const auto& option : plan.contexts)
    if (option.tokens == tokens) return &option;
  return nullptr;
}

bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// The targets whose placement is exactly the given one (Context not compared).
std::vector<const NativeRuntimeTarget*> matching(const PlacementPlan& plan,
                                                 const GPUPlacementRequest& placement) {
  // Pointers into the plan's own list, to be used only while the plan lives. Layer counts are part
  // of what distinguishes placements here, unlike in observesSameNativeDevices.
  std::vector<const NativeRuntimeTarget*> out;
  for (const auto& target : plan.nativeRuntimeTargets)
    if (target.placement == placement) out.push_back(&target);
  return out;
}

}  // namespace

// The checks run from general to specific, and the first branch that applies decides.
// Configuration-only plans and explicit placements return early, so the Context list, layer rules
// and speculative support below concern only the classic split and Metal.
bool PlacementPlan::accepts(const ModelSettings& s) const {
  if (limitsInvalid) return false;
  if (limits && !within(s.defaultMaxTokens, 1, limits->maxTokens)) return false;
  if (configurationOnly) {
    if (s.contextTokens != 8192 || s.speculativeMode != SpeculativeMode::off) return false;
    return !s.gpuPlacement || !s.gpuPlacement->error(gpuInventory);
  }
  if (s.gpuPlacement) return !s.gpuPlacement->error(gpuInventory);

  const ContextOption* option = optionFor(*this, s.contextTokens);
  bool splitFits = false;
  if (metal) {
    if (!within(s.defaultMaxTokens, 1, 8191)) return false;
  } else {
    bool layersOk = false;
    if (option && option->metalFitAMDLayers) {
      // With a value of 20 and a saved range of 8 to 16, amdLayers may be 8 to 16; with no saved
      // range it may be 1 to 20. Passing here also sets splitFits, which lets the Context through
      // below even though its own fits flag is false.
      const std::int64_t m = *option->metalFitAMDLayers;
      const std::int64_t low = s.amdLayersMin.value_or(1);
      const std::int64_t high = s.amdLayersMax && *s.amdLayersMax < m ? *s.amdLayersMax : m;
      if (within(s.amdLayers, low, high)) splitFits = layersOk = true;
    }
    if (!layersOk) {
      // Zero layers needs a known full fit, and the flag of a listed Context then outranks the
      // plan's general one. Any other count must be in the fitting list within the saved range.
      if (s.amdLayers == 0) {
        layersOk = fullFit && (option ? option->fits : fullFit->fits);
      } else {
        const auto list = allowed(s.amdLayersMin, s.amdLayersMax);
        layersOk = std::find(list.begin(), list.end(), s.amdLayers) != list.end();
      }
    }
    if (!layersOk) return false;
  }
  // An empty Context list skips this check; otherwise an unlisted size is refused.
  if (!contexts.empty() && (!option || !(option->fits || splitFits))) return false;
  if (s.speculativeMode != SpeculativeMode::off) return speculative.supports(s);
  return true;
}

std::vector<std::int64_t> PlacementPlan::allowed(std::optional<std::int64_t> min,
                                                 std::optional<std::int64_t> max) const {
  // For an empty list both iterators are end() and must not be dereferenced, hence the emptiness
  // tests below. With fitting {8, 12, 16, 20}, a minimum of 10 and no maximum, the result is {12,
  // 16, 20}.
  const auto [smallest, largest] = std::minmax_element(fitting.begin(), fitting.end());
  const std::int64_t low = min ? *min : (fitting.empty() ? 0 : *smallest);
  const std::int64_t high = max ? *max : (fitting.empty() ? 0 : *largest);
  std::vector<std::int64_t> out;
  for (const std::int64_t n : fitting)
    if (within(n, low, high)) out.push_back(n);
  return out;
}

bool PlacementPlan::acceptsSaving(const ModelSettings& s) const {
  // A configuration-only plan requires the mode to be off, so it is judged unchanged. Elsewhere a
  // speculative mode that cannot run does not prevent saving.
  if (configurationOnly || s.speculativeMode == SpeculativeMode::off) return accepts(s);
  ModelSettings plain = s;
  plain.speculativeMode = SpeculativeMode::off;
  return accepts(plain);
}

bool PlacementPlan::canLoad(const ModelSettings& s) const {
  if (configurationOnly || loadBlocker) return false;
  if (s.gpuPlacement) {
    // accepts does not look at the Context of an explicit placement, so this is where a load is
    // held to exactly one target with that Context.
    if (!nativeRuntime(s)) return false;
    if (s.gpuPlacement->estimatedFit(inventory(s)) == false) return false;
  }
  return accepts(s) && attached(s);
}

std::vector<std::int64_t> PlacementPlan::offeredContexts(const ModelSettings& s) const {
  // The set both sorts and removes duplicates: targets at 16384, 8192 and 8192 offer 8192 and
  // 16384.
  std::set<std::int64_t> tokens;
  if (s.gpuPlacement) {
    for (const auto* target : matching(*this, *s.gpuPlacement)) tokens.insert(target->context_tokens);
  } else {
    for (const auto& option : contexts) tokens.insert(option.tokens);
  }
  return {tokens.begin(), tokens.end()};
}

std::optional<NativeRuntimeTarget> PlacementPlan::nativeRuntime(const ModelSettings& s) const {
  if (s.speculativeMode != SpeculativeMode::off || !s.gpuPlacement) return std::nullopt;
  const NativeRuntimeTarget* found = nullptr;
  for (const auto* target : matching(*this, *s.gpuPlacement)) {
    if (target->context_tokens != s.contextTokens) continue;
    // Two targets with the same placement and Context are ambiguous, so none is chosen rather than
    // the first listed.
    if (found) return std::nullopt;
    found = target;
  }
  if (!found) return std::nullopt;
  return *found;
}

ModelSettings PlacementPlan::choosingContext(std::int64_t tokens, const ModelSettings& s) const {
  std::int64_t layersOnGPU = s.amdLayers;
  if (!s.gpuPlacement && !metal) {
    if (const ContextOption* option = optionFor(*this, tokens)) {
      // A Context that does not fit whole brings its own layer count: with metalFitAMDLayers 24, a
      // setting of 16 becomes 24; without that value 16 stays.
      if (!option->fits) {
        layersOnGPU = option->metalFitAMDLayers.value_or(layersOnGPU);
      } else if (!split && settings.amdLayers == 0 && fullFit) {
        // Returns to a full fit only when the plan's own settings, not the ones passed in, already
        // use 0 layers.
        layersOnGPU = 0;
      }
    }
  }
  ModelSettings out = s;
  out.contextTokens = tokens;
  out.amdLayers = layersOnGPU;
  return out;
}

std::optional<PlacementPlan::ContextOption> PlacementPlan::largestWholeContext() const {
  const ContextOption* best = nullptr;
  // Entries without a weight figure are passed over even if they fit, and the strict comparison
  // keeps the first of equal sizes.
  for (const auto& option : contexts)
    if (option.fits && option.weightBytes && (!best || option.tokens > best->tokens)) best = &option;
  if (!best) return std::nullopt;
  return *best;
}

bool PlacementPlan::firmwareManagedPower(const ModelSettings& s) const {
  if (!s.gpuPlacement) return false;
  const auto targets = matching(*this, *s.gpuPlacement);
  // all_of is true for an empty range, so without the emptiness test a placement with no target
  // would count as firmware-managed.
  return !targets.empty() && std::all_of(targets.begin(), targets.end(), [](const NativeRuntimeTarget* t) {
    return t->power_mode == "firmware-managed";
  });
}

std::optional<std::int64_t> PlacementPlan::fixedPowerWatts(const ModelSettings& s) const {
  if (!s.gpuPlacement) return std::nullopt;
  const auto targets = matching(*this, *s.gpuPlacement);
  if (targets.empty()) return std::nullopt;
  const auto watts = targets.front()->fixed_power_w;
  if (!watts || *watts < 1) return std::nullopt;
  // The optionals themselves are compared, so a target without a value breaks the agreement: 150,
  // 150 and none give none.
  for (const auto* t : targets)
    if (t->fixed_power_w != watts) return std::nullopt;
  return watts;
}

bool PlacementPlan::profileReviewNeeded(const ModelSettings& s) const {
  // The binding result belongs to the plan's own settings, so it says something about s only while
  // both resolve to the same native runtime; having none on both sides counts as the same.
  if (settings.httpProfileBindingMatches != false) return false;
  return nativeRuntime(s) == nativeRuntime(settings);
}

bool PlacementPlan::profileVersionUnchecked(const ModelSettings& s) const {
  if (!settings.httpProfileBindingMatches) return false;
  // The counterpart of profileReviewNeeded: the known binding result does not carry over once s
  // resolves to another runtime.
  return nativeRuntime(s) != nativeRuntime(settings);
}

ModelSettings PlacementPlan::reconnected(const ModelSettings& s) const {
  if (!s.gpuPlacement && !s.contextPlacement) return s;
  std::vector<GPUDevice::Identity> saved;
  std::set<std::string> seen;
  // Gathers one identity per device id from both placements. The GPU placement comes first, so its
  // backend wins when an id appears twice, and both carry-overs below get the same list.
  for (const auto* placement : {&s.gpuPlacement, &s.contextPlacement}) {
    if (!*placement) continue;
    for (const auto& a : (*placement)->devices)
      if (seen.insert(a.device_id).second) saved.emplace_back(a.device_id, a.backend);
  }
  ModelSettings out = s;
  if (s.gpuPlacement) {
    auto carried = s.gpuPlacement->reconnected(gpuInventory, true, saved);
    // If the GPU placement cannot be carried over, the settings come back untouched. A Context
    // placement that fails only keeps its old value.
    if (!carried) return s;
    out.gpuPlacement = std::move(*carried);
  }
  if (s.contextPlacement)
    if (auto carried = s.contextPlacement->reconnected(gpuInventory, true, saved))
      out.contextPlacement = std::move(*carried);
  // Ordering comes last because the carried placements replace the saved ones first.
  return normalizingRuntimeOrder(out);
}
