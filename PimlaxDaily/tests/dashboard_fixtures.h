/*
 * Builds a GPUDevice from as little as an id: the backend defaults to hip, the memory stays absent
 * unless given, and the name repeats the id.
 */
#pragma once

// Small builders the dashboard's tests share.
#include <optional>
#include <string>
#include <utility>

#include "placement/gpu_device.h"

namespace dashboard_fixtures {

inline constexpr double GiB = 1073741824.0;

inline GPUDevice gpu(std::string id, std::string backend = "hip",
                     std::optional<double> memory = std::nullopt) {
  GPUDevice d;
  d.device_id = std::move(id);
  d.backend = std::move(backend);
  // Read from d.device_id because id was moved from two lines earlier.
  d.name = d.device_id;
  d.memory_bytes = memory;
  return d;
}

}  // namespace dashboard_fixtures
