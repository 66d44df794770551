#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/decode_error.h"

struct NodeState;

// One GPU as the runtime tool reports it: its identity ("pci:<vendor>:<device>:
// <location>" for an external GPU, "metal:" for the Mac's own, "rpc:" for one
// on a network node), memory and connection. JSON keys are the field names.
struct GPUDevice {
  std::string device_id;
  std::string backend;           // "hip", "metal", "rpc-…", or "rpc" for a node placeholder
  std::string connection_epoch;  // changes when the GPU is reconnected; empty for a placeholder
  std::string name;
  std::string memory_kind;
  std::string support;
  std::optional<double> memory_bytes;
  std::optional<std::string> transport;  // "thunderbolt", "pcie", "builtin", "network"
  std::optional<std::int64_t> thunderbolt_generation;
  std::optional<std::string> node;     // the network node hosting a remote GPU
  std::optional<std::string> product;  // the remote Mac's product name ("rpc-metal")

  // A saved identity: (device_id, backend).
  using Identity = std::pair<std::string, std::string>;

  static Decoded<GPUDevice> decode(const nlohmann::json& value, const std::string& path = "");
  // A list fails whole when one entry fails.
  static Decoded<std::vector<GPUDevice>> decodeList(const nlohmann::json& value,
                                                    const std::string& path = "");
  nlohmann::json encoded() const;

  const std::string& id() const { return device_id; }
  // The name the driver or a saved configuration gives, shown as held: an override in it would
  // reorder the card.
  std::string displayName() const;
  std::optional<std::string> resolvedTransport() const;
  // Localised for the built-in and network transports, in the language shown now.
  std::optional<std::string> connection() const;
  bool isRemote() const;
  // The name of the system symbol drawn for the device.
  std::string_view symbol() const;

  // The placeholder that stands for a network node (texts localised now).
  // Named apart from the `node` field, which C++ cannot overload with it.
  static GPUDevice nodePlaceholder(const NodeState& state);
  // "pci:<vendor>:<device>" of an external GPU's id with a location; none otherwise.
  static std::optional<std::string> cardModel(std::string_view deviceId);
  // Saved identities mapped onto the present devices: by exact id first, then
  // by card model when exactly one unclaimed card and one saved entry fit.
  static std::map<std::string, GPUDevice> matching(const std::vector<Identity>& saved,
                                                   const std::vector<GPUDevice>& present);

  friend bool operator==(const GPUDevice&, const GPUDevice&) = default;

 private:
  std::string plainName() const;
};
