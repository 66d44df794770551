#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class ModelSettings;

// What a plan reports about speculative decoding for its model: whether the
// Metal draft is ready, at which Contexts and layer splits it was verified,
// its extra Mac memory, and whether the model offers MTP.
struct SpeculativeCapability {
  std::string amdReason;
  std::string automaticReason;
  bool available = false;
  bool glmMtp = false;
  std::optional<std::string> reason;
  std::vector<std::int64_t> contexts;
  std::vector<std::int64_t> amdLayers;
  std::optional<double> metalExtraBytes;
  std::optional<double> metalBudgetBytes;

  // The plan's "speculative" object; anything that is not an object reads as
  // an empty one. Never fails: a missing or mistyped key takes its default,
  // and the two default reasons are localised now.
  static SpeculativeCapability make(const nlohmann::json& object);

  bool supports(const ModelSettings& settings) const;

  friend bool operator==(const SpeculativeCapability&, const SpeculativeCapability&) = default;
};
