#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "placement/decode_error.h"

// Memory figures of a native runtime at one Context, carried by runtime
// targets and by an inventory's memory observations.
struct NativeMemoryBudget {
  std::int64_t context_tokens = 0;
  double weight_bytes = 0;
  double kv_bytes = 0;
  std::optional<double> work_reserve_bytes;
  std::optional<double> available_bytes;

  static Decoded<NativeMemoryBudget> decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encoded() const;

  friend bool operator==(const NativeMemoryBudget&, const NativeMemoryBudget&) = default;
};
