#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/decode_error.h"
#include "placement/gpu_device.h"
#include "placement/gpu_placement_request.h"
#include "placement/native_memory_budget.h"

struct PlacementPlan;

// One native (non-Metal) runtime that can serve a model with a placement and
// a Context: its bundle, home, budget and power rule, and the controller
// (a pimlax-service of its own) that owns its GPUs. Plans list them; the
// store keeps the selected one as this record's JSON.
struct NativeRuntimeTarget {
  GPUPlacementRequest placement;
  std::int64_t context_tokens = 0;
  std::string bundle;  // absolute path of the runtime bundle
  std::optional<std::string> daily_home;
  std::optional<std::int64_t> common_api_schema;
  std::optional<NativeMemoryBudget> memory_budget;
  std::optional<std::int64_t> fixed_power_w;
  std::optional<std::string> power_mode;  // "firmware-managed": the GPU firmware manages power
  std::string controller_home;
  std::string controller_binary;
  std::string controller_binary_sha256;
  std::string registry_id;
  std::string controller_socket;

  static Decoded<NativeRuntimeTarget> decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encoded() const;

  bool usesCommonAPI() const { return common_api_schema == 1; }
  const std::string& socketPath() const { return controller_socket; }
  // The runtime tool inside the bundle.
  std::string readerScript() const;

  // The target kept under "selectedNativeRuntime". One stored without
  // "bundle" takes an absolute "bundle" from its controller home's
  // config.json. None when nothing usable is stored; never fails.
  static std::optional<NativeRuntimeTarget> stored(std::string_view bytes);

  // Same controller home, socket and registry, and the same placement devices
  // (id, backend, epoch) in order; layer counts are not compared.
  bool sameController(const NativeRuntimeTarget& other) const;

  // The target's native identities are not empty, hold no duplicate, and
  // equal the request's.
  bool observesSameNativeDevices(const GPUPlacementRequest& request) const;

  // The (device_id, backend) of each device holding layers on a native
  // backend ("hip", "intel"), sorted; epochs and layer counts play no part.
  static std::vector<GPUDevice::Identity> nativeIdentities(
      const std::vector<GPUPlacementRequest::Assignment>& devices);

  // The target to select after GPUs reconnected, from freshly read plans and
  // the attached GPUs; none when the stored one stands or the choice is not
  // unique.
  static std::optional<NativeRuntimeTarget> reconnectedSelection(const NativeRuntimeTarget& stored,
                                                                 const std::vector<PlacementPlan>& plans,
                                                                 const std::vector<GPUDevice>& devices);

  friend bool operator==(const NativeRuntimeTarget&, const NativeRuntimeTarget&) = default;
};
