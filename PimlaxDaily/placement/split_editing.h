#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "placement/gpu_placement_request.h"

// The row order the user set in the split editor: device ids, empty until
// the first move. It decides the device order of the edited request. View
// state only; never stored.
struct GPUPlacementEditingOrder {
  std::vector<std::string> ids;

  // The stored ids that are available, then the other available ids.
  std::vector<std::string> ordered(const std::vector<std::string>& available) const;
  void move(const std::string& deviceId, std::int64_t position, const std::vector<std::string>& available);
  // The request with its devices in row order.
  GPUPlacementRequest applying(const GPUPlacementRequest& request) const;
  // The rows of the request's GPUs take the request's order.
  void reflect(const GPUPlacementRequest& request);

  friend bool operator==(const GPUPlacementEditingOrder&, const GPUPlacementEditingOrder&) = default;
};
