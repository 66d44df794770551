#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "catalog/record_hash.h"
#include "placement/decode_error.h"
#include "placement/gpu_device.h"

// One GPU of a named configuration, as saved: its identity and the name
// shown for it while it may not be connected.
struct ConfigGPU {
  std::string device_id;  // "pci:…", "metal:…" or "rpc:…"
  std::string backend;    // "hip", "metal", "rpc-…"
  std::string name;

  // An object with the three texts; any of them missing or not a text fails.
  static Decoded<ConfigGPU> decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encoded() const;

  // The device record shown for the GPU while it is not connected (texts in
  // the language shown now).
  GPUDevice detached() const;

  friend bool operator==(const ConfigGPU&, const ConfigGPU&) = default;
};

template <>
struct std::hash<ConfigGPU> {
  std::size_t operator()(const ConfigGPU& gpu) const noexcept {
    return catalog::hashOf(gpu.device_id, gpu.backend, gpu.name);
  }
};
