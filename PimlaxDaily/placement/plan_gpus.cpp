// The plan held against the GPUs: the request that s mean, storing an
// edited split back, the inventory at the settings' Context, and what is
// known about a split's fit and cost.
#include <algorithm>
#include <set>

#include "l10n/localized.h"
#include "placement/placement_plan.h"
#include "records/texts.h"

namespace {

using Assignment = GPUPlacementRequest::Assignment;

// Order is kept, since callers compare the result with an exact sequence of ids; the same devices
// in another order do not match.
std::vector<std::string> idsOf(const GPUPlacementRequest& request) {
  std::vector<std::string> out;
  for (const auto& a : request.devices) out.push_back(a.device_id);
  return out;
}

// Layer counts, order and connection epoch are left out, so moving layers between the same devices
// leaves the set equal. An absent request gives the empty set.
std::set<GPUDevice::Identity> deviceSet(const std::optional<GPUPlacementRequest>& request) {
  std::set<GPUDevice::Identity> out;
  if (request)
    for (const auto& a : request->devices) out.emplace(a.device_id, a.backend);
  return out;
}

// The pointer reaches into inventory.devices and holds only while that vector is not resized.
GPUDevice* firstDevice(GPUInventory& inventory, const std::string& id) {
  for (auto& d : inventory.devices)
    if (d.device_id == id) return &d;
  return nullptr;
}

// Every device is marked as having an unknown reserve, so that a reserve of zero is not mistaken
// for a measured one. Per-layer bytes are left unset.
GPUCosts wholeOnlyCosts(const GPUInventory& inventory, std::optional<double> whole) {
  GPUCosts costs;
  std::map<std::string, bool> known;
  for (const auto& d : inventory.devices) known.emplace(d.device_id, false);
  costs.reserve_known = std::move(known);
  costs.whole_model_bytes = whole;
  return costs;
}

// A measured budget of one device takes over its whole-model bytes, reserve
// and, when given, its memory.
void applyBudget(GPUInventory& inventory, const std::string& id, const NativeMemoryBudget& budget) {
  // The caller must have set costs before this call, as it is dereferenced unchecked.
  GPUCosts& costs = *inventory.costs;
  costs.whole_model_bytes = budget.weight_bytes + budget.kv_bytes;
  if (!costs.reserve_known) costs.reserve_known.emplace();
  (*costs.reserve_known)[id] = budget.work_reserve_bytes.has_value();
  if (budget.work_reserve_bytes) costs.reserve_bytes[id] = *budget.work_reserve_bytes;
  if (budget.available_bytes)
    if (GPUDevice* d = firstDevice(inventory, id)) d->memory_bytes = *budget.available_bytes;
}

}  // namespace

// Exactly one match across the inventory and the known list is required. With none or several
// there is no single device to plan for, and the result is absent.
std::optional<GPUDevice> PlacementPlan::runtimeGPU() const {
  std::optional<GPUDevice> found;
  int count = 0;
  const auto consider = [&](const GPUDevice& d) {
    if (d.backend != "hip" || d.name != "R9700") return;
    ++count;
    found = d;
  };
  if (gpuInventory)
    for (const auto& d : gpuInventory->devices) consider(d);
  for (const auto& d : known) consider(d);
  if (count != 1) return std::nullopt;
  return found;
}

std::optional<GPUDevice> PlacementPlan::metalGPU() const {
  if (!gpuInventory) return std::nullopt;
  for (const auto& d : gpuInventory->devices)
    if (d.backend == "metal") return d;
  return std::nullopt;
}

// A stored placement wins; otherwise the split is derived from amdLayers. With 40 layers and
// amdLayers 30, the runtime GPU gets 30 and the Metal device the last 10. With amdLayers 0, or 40
// and more, or no Metal device, the runtime GPU gets all 40.
std::optional<GPUPlacementRequest> PlacementPlan::request(const ModelSettings& s) const {
  if (s.gpuPlacement) return s.gpuPlacement;
  if (!gpuInventory || !gpuInventory->total_layers) return std::nullopt;
  const std::int64_t total = *gpuInventory->total_layers;
  const auto runtime = runtimeGPU();
  if (!runtime) return GPUPlacementRequest(total, {});
  const auto mac = metalGPU();
  if (s.amdLayers >= 1 && s.amdLayers < total && mac)
    return GPUPlacementRequest(
        total, {Assignment::of(*runtime, s.amdLayers), Assignment::of(*mac, total - s.amdLayers)});
  return GPUPlacementRequest(total, {Assignment::of(*runtime, total)});
}

// The inverse of the derivation in request: the amdLayers value that stands for this split, or
// absent when that one number cannot express it. 0 means the whole model on the runtime GPU. A
// two-device split must list the runtime GPU first, so 30 and 10 of 40 layers give 30, provided 30
// does not exceed layers.
std::optional<std::int64_t> PlacementPlan::legacyLayers(const GPUPlacementRequest& r) const {
  const auto runtime = runtimeGPU();
  if (r.error(gpuInventory) || !runtime || !gpuInventory || !gpuInventory->total_layers) return std::nullopt;
  const std::int64_t total = *gpuInventory->total_layers;
  // A valid request has at least one layer in total, so total − 1 is safe.
  if (r.total_layers != total || (split && total - 1 != layers)) return std::nullopt;
  const auto ids = idsOf(r);
  if (ids == std::vector<std::string>{runtime->device_id}) {
    if (fullFit) return 0;
    return std::nullopt;
  }
  const auto mac = metalGPU();
  if (!mac || ids != std::vector<std::string>{runtime->device_id, mac->device_id} || placements.empty())
    return std::nullopt;
  const std::int64_t n = r.devices[0].layers;
  if (n >= 1 && n <= layers) return n;
  return std::nullopt;
}

// Turns Metal-first into runtime-first, each count staying with its device: Metal 10, runtime 30
// becomes runtime 30, Metal 10. This happens only when the reversed split can be held as
// amdLayers; any other request comes back unchanged.
GPUPlacementRequest PlacementPlan::runtimeOrdered(const GPUPlacementRequest& r) const {
  const auto runtime = runtimeGPU();
  const auto mac = metalGPU();
  if (r.error(gpuInventory) || !runtime || !mac ||
      idsOf(r) != std::vector<std::string>{mac->device_id, runtime->device_id})
    return r;
  GPUPlacementRequest reversed = r;
  std::reverse(reversed.devices.begin(), reversed.devices.end());
  return legacyLayers(reversed) ? reversed : r;
}

// Stores a split in the settings in its simplest form. The Context is kept while the set of
// devices stays the same, so changing only the counts never alters it; a new set of devices takes
// the policy's Context if it offers one.
ModelSettings PlacementPlan::applying(const GPUPlacementRequest& r, const ModelSettings& s) const {
  const GPUPlacementRequest ordered = runtimeOrdered(r);
  std::int64_t tokens = s.contextTokens;
  if (contextPolicy && deviceSet(request(s)) != deviceSet(ordered))
    tokens = contextPolicy->context(ordered).value_or(s.contextTokens);
  ModelSettings out = s;
  // The stored placement must be cleared here, because request prefers it and would otherwise
  // ignore the new amdLayers.
  if (const auto n = legacyLayers(ordered)) {
    out.amdLayers = *n;
    out.gpuPlacement.reset();
  } else {
    out.gpuPlacement = ordered;
  }
  out.gpuPlacementEdited = true;
  out.contextTokens = tokens;
  return out;
}

// Acts only when the two-device placement can be held as amdLayers, so applying always takes its
// amdLayers branch here. Reordering leaves the device set equal, and with it contextTokens.
ModelSettings PlacementPlan::normalizingRuntimeOrder(const ModelSettings& s) const {
  if (!s.gpuPlacement || s.gpuPlacement->devices.size() != 2 ||
      !legacyLayers(runtimeOrdered(*s.gpuPlacement)))
    return s;
  ModelSettings out = applying(*s.gpuPlacement, s);
  if (out.contextPlacement) out.contextPlacement = runtimeOrdered(*out.contextPlacement);
  return out;
}

// Works on a copy, in layers that override one another: tables by Context first, then a matching
// diagnostic observation, then the budget of the native runtime target. Keep that order, as the
// last source written wins.
std::optional<GPUInventory> PlacementPlan::inventory(const ModelSettings& s) const {
  if (!gpuInventory) return std::nullopt;
  GPUInventory out = *gpuInventory;
  const std::string key = records::decimal(s.contextTokens);
  const auto lookup = [&](const std::optional<std::map<std::string, double>>& map) -> std::optional<double> {
    if (!map) return std::nullopt;
    const auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return it->second;
  };

  const auto whole = lookup(out.whole_bytes_by_context);
  // Costs without a stated Context are taken to hold at this one. The whole-model bytes are
  // replaced even when the table has no entry, so a figure for another Context does not linger.
  if (!out.context_tokens || *out.context_tokens == s.contextTokens) {
    if (out.costs) {
      out.costs->whole_model_bytes = whole;
    } else if (whole) {
      out.costs = wholeOnlyCosts(out, whole);
    }
  } else {
    // Per-layer costs hold only at the Context they were measured at.
    out.costs = wholeOnlyCosts(out, whole);
  }

  if (const auto runtime = runtimeGPU()) {
    if (const auto reserve = lookup(out.whole_reserve_by_context); reserve && out.costs) {
      out.costs->reserve_bytes[runtime->device_id] = *reserve;
      if (out.costs->reserve_known) (*out.costs->reserve_known)[runtime->device_id] = true;
    }
  }

  const auto& placement = s.gpuPlacement;
  // An observation counts only for a single-device placement, and only if device, connection epoch
  // and Context all match. A reconnected device with a new epoch therefore does not inherit an
  // earlier measurement.
  if (placement && placement->devices.size() == 1 && out.memory_observations &&
      !out.memory_observations->empty()) {
    const Assignment& d = placement->devices[0];
    for (const auto& o : *out.memory_observations) {
      if (o.device_id != d.device_id || o.connection_epoch != d.connection_epoch ||
          o.memory_budget.context_tokens != s.contextTokens || o.state != "DIAGNOSTIC_CAPACITY_OBSERVATION")
        continue;
      if (!out.costs) out.costs.emplace();
      applyBudget(out, d.device_id, o.memory_budget);
      out.costs->reserve_notes = std::map<std::string, std::string>{
          {d.device_id,
           l10n::L("実測した診断候補 %@ の予算。通常Loadへの登録とは別です。", o.candidate_name)}};
      break;
    }
  }

  // Runs after the observation so that its budget replaces those figures. The note about a
  // diagnostic candidate is then erased, since it would describe numbers no longer in use.
  if (const auto target = nativeRuntime(s); target && target->memory_budget &&
                                            target->memory_budget->context_tokens == s.contextTokens &&
                                            !target->placement.devices.empty()) {
    const std::string& first = target->placement.devices[0].device_id;
    if (!out.costs) out.costs.emplace();
    applyBudget(out, first, *target->memory_budget);
    if (out.costs->reserve_notes) out.costs->reserve_notes->erase(first);
  }

  // Stamped last, because the comparison above needs the Context at which the costs were measured.
  out.context_tokens = s.contextTokens;
  return out;
}

// With no inventory, an inventory error or metal set, nothing is compared and the answer is true.
// Otherwise each device must be present with the same connection epoch; a matching id alone is not
// enough.
bool PlacementPlan::attached(const ModelSettings& s) const {
  if (!gpuInventory || gpuInventory->error || metal) return true;
  const auto r = request(s);
  if (!r || r->devices.empty()) return false;
  for (const auto& a : r->devices) {
    const bool present =
        std::any_of(gpuInventory->devices.begin(), gpuInventory->devices.end(), [&](const auto& d) {
          return d.device_id == a.device_id && d.connection_epoch == a.connection_epoch;
        });
    if (!present) return false;
  }
  return true;
}

// The pair holds whether the split fits and whether its layer count is among the validated ones.
// Absent means that nothing is recorded about it, which is not the same as a split that does not
// fit.
std::optional<std::pair<bool, bool>> PlacementPlan::knownFit(const GPUPlacementRequest& r,
                                                             std::optional<std::int64_t> context) const {
  const auto n = legacyLayers(r);
  if (!n) return std::nullopt;
  if (!context || *context == settings.contextTokens) {
    if (*n == 0) {
      if (!fullFit) return std::nullopt;
      return std::pair{fullFit->fits, false};
    }
    for (const auto& p : placements) {
      if (p.amdLayers != *n) continue;
      if (!p.fits) return std::pair{false, false};
      return std::pair{true, std::find(validated.begin(), validated.end(), *n) != validated.end()};
    }
    return std::nullopt;
  }
  // The options for other Contexts carry no layer count, so they are applied only to the split of
  // the current settings. Their second value is always false.
  if (*n != settings.amdLayers) return std::nullopt;
  for (const auto& option : contexts)
    if (option.tokens == *context) return std::pair{option.fits, false};
  return std::nullopt;
}

// Estimates at the Context the edited split would get from applying, which can differ from the one
// in s when the edit adds or removes a device.
std::optional<double> PlacementPlan::bytes(const GPUDevice& gpu, std::int64_t n,
                                           const ModelSettings& s) const {
  auto trial = request(s);
  if (!trial) return std::nullopt;
  trial->assign(gpu, n);
  // assign refuses silently, so the count is read back to notice an edit that did not take.
  if (trial->layers(gpu.device_id) != n) return std::nullopt;
  const auto adjusted = inventory(applying(*trial, s));
  return trial->bytes(gpu, n, adjusted ? adjusted->costs : std::nullopt);
}

std::optional<double> PlacementPlan::lowerBoundBytes(const GPUDevice& gpu, std::int64_t n,
                                                     const ModelSettings& s) const {
  if (!gpuInventory || !gpuInventory->costs || !gpuInventory->context_tokens) return std::nullopt;
  auto trial = request(s);
  if (!trial) return std::nullopt;
  trial->assign(gpu, n);
  if (trial->layers(gpu.device_id) != n) return std::nullopt;
  // Costs measured at a larger Context are no lower bound for a smaller one. Measured at 8192, a
  // trial at 4096 gives nothing, while one at 16384 may use the measured minimum.
  if (applying(*trial, s).contextTokens < *gpuInventory->context_tokens) return std::nullopt;
  for (std::size_t i = 0; i < trial->devices.size(); ++i)
    if (trial->devices[i].device_id == gpu.device_id) return trial->minimumBytes(i, gpuInventory->costs);
  // Reached when n = 0 has removed the device from the trial: it holds nothing.
  return 0.0;
}

// Without a stored placement the plan's own options serve unchanged. With one, the Contexts of
// native targets for that same placement are added; the set sorts them and drops duplicates, and
// each is then estimated afresh.
std::vector<PlacementPlan::ContextOption> PlacementPlan::selectableContexts(const ModelSettings& s) const {
  if (!s.gpuPlacement) return contexts;
  const GPUPlacementRequest& chosen = *s.gpuPlacement;
  std::set<std::int64_t> tokens;
  for (const auto& option : contexts) tokens.insert(option.tokens);
  for (const auto& target : nativeRuntimeTargets)
    if (target.placement == chosen) tokens.insert(target.context_tokens);

  std::vector<ContextOption> out;
  for (const std::int64_t t : tokens) {
    ModelSettings at = s;
    at.contextTokens = t;
    const auto adjusted = inventory(at);
    const auto costs = adjusted ? adjusted->costs : std::nullopt;
    const auto fit = chosen.estimatedFit(adjusted);
    double bytes = 0;
    if (const auto minimum = chosen.minimumBytes(0, costs)) {
      bytes = *minimum;
      if (const auto reserve = costs->reserve(chosen.devices[0])) bytes += *reserve;
    }
    ContextOption option;
    option.tokens = t;
    // An unknown fit stays selectable; only a proven misfit is marked as not fitting. The bytes
    // likewise stay 0 when no minimum is known.
    option.fits = fit.value_or(true);
    option.amdBytes = bytes;
    out.push_back(option);
  }
  return out;
}

// Answers only when the present Context is proven not to fit. If 32768 fails and both 16384 and
// 8192 fit, the result is 16384, the largest below the current one.
std::optional<std::int64_t> PlacementPlan::smallerFittingContext(const ModelSettings& s) const {
  const auto r = request(s);
  if (!r) return std::nullopt;
  if (r->estimatedFit(inventory(s)) != false) return std::nullopt;
  std::optional<std::int64_t> best;
  for (const auto& option : selectableContexts(s)) {
    if (option.tokens >= s.contextTokens) continue;
    ModelSettings at = s;
    at.contextTokens = option.tokens;
    // The fit is estimated again because option.fits is also true for an unknown fit, and only a
    // proven fit may be suggested here.
    if (r->estimatedFit(inventory(at)) == true && (!best || option.tokens > *best)) best = option.tokens;
  }
  return best;
}
