/*
 * Decodes a plan's Context policy and finds the Context size for a set of GPUs. Decoding does not
 * apply the rules on values; context() tests them on each call, so a policy can decode and still
 * give no answer.
 */
#include "placement/gpu_context_policy.h"

#include <set>

#include "placement/keyed_record.h"

namespace {

using DeviceSet = std::set<GPUContextPolicy::Device>;

// The devices as a set; none when one is named twice.
std::optional<DeviceSet> asSet(const std::vector<GPUContextPolicy::Device>& devices) {
  DeviceSet set;
  for (const auto& d : devices)
    if (!set.insert(d).second) return std::nullopt;
  return set;
}

// One bad entry voids the whole policy. Two entries for the same devices, such as A, B and B, A,
// are refused too, since the answer would then depend on which came first.
bool valid(const GPUContextPolicy& policy) {
  if (policy.shared_context_tokens < 1) return false;
  std::set<DeviceSet> seen;
  for (const auto& entry : policy.entries) {
    if (entry.context_tokens < 1 || entry.devices.empty()) return false;
    for (const auto& d : entry.devices)
      if (d.device_id.empty() || d.backend.empty()) return false;
    auto set = asSet(entry.devices);
    // The first test must stay first: *set exists only when the entry names no device twice.
    if (!set || !seen.insert(std::move(*set)).second) return false;
  }
  return true;
}

}  // namespace

Decoded<GPUContextPolicy::Device> GPUContextPolicy::Device::decode(const nlohmann::json& value,
                                                                   const std::string& path) {
  keyed::Reader r(value, path);
  Device d;
  r.required("device_id", d.device_id);
  r.required("backend", d.backend);
  return r.finish(std::move(d));
}

Decoded<GPUContextPolicy::Entry> GPUContextPolicy::Entry::decode(const nlohmann::json& value,
                                                                 const std::string& path) {
  keyed::Reader r(value, path);
  Entry e;
  r.required("devices", e.devices);
  r.required("context_tokens", e.context_tokens);
  return r.finish(std::move(e));
}

Decoded<GPUContextPolicy> GPUContextPolicy::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path);
  GPUContextPolicy p;
  r.required("shared_context_tokens", p.shared_context_tokens);
  r.required("entries", p.entries);
  return r.finish(std::move(p));
}

std::optional<std::int64_t> GPUContextPolicy::context(
    const std::optional<GPUPlacementRequest>& request) const {
  // Comes before the shared size is handed out, so a broken policy gives nothing even for a
  // request without devices.
  if (!valid(*this)) return std::nullopt;
  if (!request || request->devices.empty()) return shared_context_tokens;
  std::vector<Device> named;
  for (const auto& a : request->devices) named.push_back({a.device_id, a.backend});
  const auto set = asSet(named);
  if (!set) return std::nullopt;
  // Whole sets are compared: an entry for A and B does not serve a request for A alone, which gets
  // the shared size.
  for (const auto& entry : entries)
    if (asSet(entry.devices) == set) return entry.context_tokens;
  return shared_context_tokens;
}
