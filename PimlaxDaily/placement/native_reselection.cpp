// Which native runtime target to select once the GPUs of the stored one came
// back reconnected: only a unique, safe answer.
#include "placement/native_runtime_target.h"
#include "placement/placement_plan.h"

namespace {

// Every placement device is attached exactly once (id, backend and epoch).
bool attachedOnce(const NativeRuntimeTarget& target, const std::vector<GPUDevice>& devices) {
  for (const auto& a : target.placement.devices) {
    std::size_t matches = 0;
    for (const auto& d : devices)
      if (d.device_id == a.device_id && d.backend == a.backend && d.connection_epoch == a.connection_epoch)
        ++matches;
    // No match means the device is gone or came back with another epoch, and two or more make the
    // attached list ambiguous. An empty placement passes.
    if (matches != 1) return false;
  }
  return true;
}

// Context and layer counts are left out, so targets that differ only there count as one runtime.
bool sameRuntime(const NativeRuntimeTarget& a, const NativeRuntimeTarget& b) {
  return a.sameController(b) && a.bundle == b.bundle &&
         a.controller_binary_sha256 == b.controller_binary_sha256;
}

}  // namespace

std::optional<NativeRuntimeTarget> NativeRuntimeTarget::reconnectedSelection(
    const NativeRuntimeTarget& stored, const std::vector<PlacementPlan>& plans,
    const std::vector<GPUDevice>& devices) {
  std::vector<NativeRuntimeTarget> candidates;
  for (const auto& plan : plans) {
    const auto carried = stored.placement.reconnected(plan.gpuInventory, false, std::nullopt);
    // An equal placement means nothing changed for this plan, so it offers no replacement.
    if (!carried || *carried == stored.placement) continue;
    ModelSettings trial = plan.settings;
    trial.gpuPlacement = *carried;
    // nativeRuntime matches placement and Context exactly and gives none unless speculative mode
    // is off, so the trial takes the stored Context and switches the mode off.
    trial.contextTokens = stored.context_tokens;
    trial.speculativeMode = SpeculativeMode::off;
    if (plan.configurationOnly || plan.loadBlocker) continue;
    const auto target = plan.nativeRuntime(trial);
    if (!target || carried->estimatedFit(plan.inventory(trial)) == false) continue;
    if (plan.accepts(trial) && plan.attached(trial)) candidates.push_back(*target);
  }
  // Used only when no plan yielded a carried placement: listed targets with the same homes and
  // native identities are taken, whatever their epochs and layer counts.
  if (candidates.empty()) {
    for (const auto& plan : plans)
      for (const auto& target : plan.nativeRuntimeTargets)
        if (target.controller_home == stored.controller_home && target.daily_home == stored.daily_home &&
            stored.observesSameNativeDevices(target.placement))
          candidates.push_back(target);
  }
  // Must run before the reference to the front element is taken, since erasing would invalidate
  // it.
  std::erase_if(candidates, [&](const NativeRuntimeTarget& t) { return !attachedOnce(t, devices); });
  if (candidates.empty()) return std::nullopt;
  const NativeRuntimeTarget& first = candidates.front();
  // Two candidates with different bundles give none; two that differ only in Context agree, and
  // the first listed wins.
  for (const auto& other : candidates)
    if (!sameRuntime(first, other)) return std::nullopt;
  if (sameRuntime(first, stored)) return std::nullopt;
  return first;
}
