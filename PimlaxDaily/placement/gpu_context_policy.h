#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/decode_error.h"
#include "placement/gpu_placement_request.h"

// A plan's Context policy: one shared Context size for every set of GPUs, and
// exceptions for named device sets. Decoded only; never written.
struct GPUContextPolicy {
  // A GPU as the policy names it; epochs and layer counts play no part.
  struct Device {
    std::string device_id;
    std::string backend;

    static Decoded<Device> decode(const nlohmann::json& value, const std::string& path = "");
    friend auto operator<=>(const Device&, const Device&) = default;
  };

  struct Entry {
    std::vector<Device> devices;  // a set: order carries no meaning
    std::int64_t context_tokens = 0;

    static Decoded<Entry> decode(const nlohmann::json& value, const std::string& path = "");
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  std::int64_t shared_context_tokens = 0;
  std::vector<Entry> entries;

  // Every key required; the token counts must be integers.
  static Decoded<GPUContextPolicy> decode(const nlohmann::json& value, const std::string& path = "");

  // The Context tokens for the request's device set: its entry's, else the
  // shared size (also for no request). None when the policy breaks a
  // validity rule or the request names a device twice.
  std::optional<std::int64_t> context(const std::optional<GPUPlacementRequest>& request) const;

  friend bool operator==(const GPUContextPolicy&, const GPUContextPolicy&) = default;
};
