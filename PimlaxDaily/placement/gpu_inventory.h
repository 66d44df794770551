#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/decode_error.h"
#include "placement/gpu_device.h"
#include "placement/gpu_placement_request.h"
#include "placement/native_memory_budget.h"

// The memory cost model of one model: a head on the first device of a split,
// one block per layer, and working reserves per device.
struct GPUCosts {
  double head_bytes = 0;
  std::vector<double> block_bytes;                           // index = layer number
  std::map<std::string, double> reserve_bytes;               // by device_id, or by backend as a fallback
  std::optional<std::map<std::string, bool>> reserve_known;  // false: not measured
  std::optional<double> whole_model_bytes;                   // the whole model on one device
  std::optional<std::map<std::string, std::string>> reserve_notes;

  static Decoded<GPUCosts> decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encoded() const;

  // The working reserve of the assignment's device; none when it is not
  // measured, not known, or not a finite non-negative figure.
  std::optional<double> reserve(const GPUPlacementRequest::Assignment& assignment) const;

  friend bool operator==(const GPUCosts&, const GPUCosts&) = default;
};

// The devices, layer count and costs a placement plan was computed against.
struct GPUInventory {
  // A measured diagnostic budget of one device.
  struct MemoryObservation {
    std::string device_id;
    std::string connection_epoch;
    std::string candidate_name;
    std::string state;  // "DIAGNOSTIC_CAPACITY_OBSERVATION" for a capacity observation
    NativeMemoryBudget memory_budget;

    static Decoded<MemoryObservation> decode(const nlohmann::json& value, const std::string& path = "");
    nlohmann::json encoded() const;
    friend bool operator==(const MemoryObservation&, const MemoryObservation&) = default;
  };

  std::vector<GPUDevice> devices;
  std::optional<std::int64_t> total_layers;
  std::optional<std::string> error;  // the tool says the inventory is unavailable
  bool executable = false;
  std::optional<GPUCosts> costs;  // at context_tokens
  std::optional<std::int64_t> context_tokens;
  std::optional<std::map<std::string, double>> whole_bytes_by_context;    // keyed by decimal token count
  std::optional<std::map<std::string, double>> whole_reserve_by_context;  // the same keys
  std::optional<std::vector<MemoryObservation>> memory_observations;

  static Decoded<GPUInventory> decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encoded() const;

  friend bool operator==(const GPUInventory&, const GPUInventory&) = default;
};
