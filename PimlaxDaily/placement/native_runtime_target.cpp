/*
 * Reads, writes and compares native runtime targets. Reading a stored record tries a plain decode
 * first; a record without a bundle key gets a second decode after the bundle is filled in from its
 * controller home's configuration. The comparisons come in two strengths: sameController goes
 * through the placement devices in order and includes their epochs, while
 * observesSameNativeDevices compares sorted identities without epochs. decode and encoded share
 * one set of keys and must change together.
 */
#include "placement/native_runtime_target.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "placement/keyed_record.h"
#include "records/outside_json.h"
#include "runtime/small_file.h"

namespace {

// A controller's config.json is small; anything larger is not one.
constexpr std::size_t largestConfig = 1024 * 1024;

// An absolute "bundle" from the controller home's config.json.
std::optional<std::string> configuredBundle(const std::string& controllerHome) {
  const auto bytes =
      readSmallRegularFile(std::filesystem::path(controllerHome) / "config.json", largestConfig);
  if (!bytes) return std::nullopt;
  const auto config = records::parseOutsideJSON(*bytes);
  if (!config.is_object()) return std::nullopt;
  const auto it = config.find("bundle");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  auto bundle = it->get<std::string>();
  // Emptiness is tested first because front() on an empty string is undefined. "/opt/rt" passes,
  // while "opt/rt" gives none.
  if (bundle.empty() || bundle.front() != '/') return std::nullopt;
  return bundle;
}

}  // namespace

Decoded<NativeRuntimeTarget> NativeRuntimeTarget::decode(const nlohmann::json& value,
                                                         const std::string& path) {
  keyed::Reader r(value, path);
  NativeRuntimeTarget t;
  r.required("placement", t.placement);
  r.required("context_tokens", t.context_tokens);
  // Being required here is what sends a stored record without a bundle to the fallback in
  // stored().
  r.required("bundle", t.bundle);
  r.optional("daily_home", t.daily_home);
  r.optional("common_api_schema", t.common_api_schema);
  r.optional("memory_budget", t.memory_budget);
  r.optional("fixed_power_w", t.fixed_power_w);
  r.optional("power_mode", t.power_mode);
  r.required("controller_home", t.controller_home);
  r.required("controller_binary", t.controller_binary);
  r.required("controller_binary_sha256", t.controller_binary_sha256);
  r.required("registry_id", t.registry_id);
  r.required("controller_socket", t.controller_socket);
  return r.finish(std::move(t));
}

nlohmann::json NativeRuntimeTarget::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "placement", placement);
  keyed::put(out, "context_tokens", context_tokens);
  keyed::put(out, "bundle", bundle);
  keyed::put(out, "daily_home", daily_home);
  keyed::put(out, "common_api_schema", common_api_schema);
  keyed::put(out, "memory_budget", memory_budget);
  keyed::put(out, "fixed_power_w", fixed_power_w);
  keyed::put(out, "power_mode", power_mode);
  keyed::put(out, "controller_home", controller_home);
  keyed::put(out, "controller_binary", controller_binary);
  keyed::put(out, "controller_binary_sha256", controller_binary_sha256);
  keyed::put(out, "registry_id", registry_id);
  keyed::put(out, "controller_socket", controller_socket);
  return out;
}

std::string NativeRuntimeTarget::readerScript() const {
  return (std::filesystem::path(bundle) / "native-hip/pimlax_daily.py").string();
}

std::optional<NativeRuntimeTarget> NativeRuntimeTarget::stored(std::string_view bytes) {
  auto object = records::parseOutsideJSON(bytes);
  if (auto target = decode(object)) return std::move(target).value();
  // Only an object that lacks the key is completed; a bundle that is present but does not decode
  // gives none instead of being replaced. The object check also keeps the assignment below from
  // throwing on an array.
  if (!object.is_object() || object.contains("bundle")) return std::nullopt;
  const auto home = object.find("controller_home");
  if (home == object.end() || !home->is_string()) return std::nullopt;
  auto bundle = configuredBundle(home->get<std::string>());
  if (!bundle) return std::nullopt;
  object["bundle"] = std::move(*bundle);
  // The second decode still checks every other field, so a record that also lacks its registry_id
  // ends as none.
  if (auto target = decode(object)) return std::move(target).value();
  return std::nullopt;
}

bool NativeRuntimeTarget::sameController(const NativeRuntimeTarget& other) const {
  // The sizes are compared before the loop, which indexes both device lists with the same i.
  if (controller_home != other.controller_home || controller_socket != other.controller_socket ||
      registry_id != other.registry_id || placement.devices.size() != other.placement.devices.size())
    return false;
  for (std::size_t i = 0; i < placement.devices.size(); ++i) {
    const auto& a = placement.devices[i];
    const auto& b = other.placement.devices[i];
    if (a.device_id != b.device_id || a.backend != b.backend || a.connection_epoch != b.connection_epoch)
      return false;
  }
  return true;
}

std::vector<GPUDevice::Identity> NativeRuntimeTarget::nativeIdentities(
    const std::vector<GPUPlacementRequest::Assignment>& devices) {
  std::vector<GPUDevice::Identity> out;
  // Devices without layers and other backends drop out: (A, hip, 30), (B, metal, 18) and (C,
  // intel, 0) leave only (A, hip).
  for (const auto& a : devices)
    if (a.layers >= 1 && (a.backend == "hip" || a.backend == "intel"))
      out.emplace_back(a.device_id, a.backend);
  // Sorting makes the comparison independent of device order and puts duplicates side by side,
  // which adjacent_find in observesSameNativeDevices relies on.
  std::sort(out.begin(), out.end());
  return out;
}

bool NativeRuntimeTarget::observesSameNativeDevices(const GPUPlacementRequest& request) const {
  const auto own = nativeIdentities(placement.devices);
  // Only the target's own list needs the duplicate check: a request with a duplicate cannot equal
  // a list that has none.
  if (own.empty() || std::adjacent_find(own.begin(), own.end()) != own.end()) return false;
  return own == nativeIdentities(request.devices);
}
