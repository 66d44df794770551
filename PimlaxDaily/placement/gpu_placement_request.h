#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/decode_error.h"
#include "placement/gpu_device.h"

struct GPUCosts;
struct GPUInventory;

// How a model's layers are split over GPUs: the devices in layer order, each
// holding a run of consecutive layers (the first also the model's head).
// Validation is a separate step (`error`); reading checks only the shape.
struct GPUPlacementRequest {
  struct Assignment {
    std::string device_id;
    std::string backend;           // the device's backend when the request was made
    std::string connection_epoch;  // the device's epoch when the request was made
    std::int64_t layers = 0;

    const std::string& id() const { return device_id; }
    // A device's run of `layers` as the device is now.
    static Assignment of(const GPUDevice& device, std::int64_t layers) {
      return {device.device_id, device.backend, device.connection_epoch, layers};
    }

    static Decoded<Assignment> decode(const nlohmann::json& value, const std::string& path = "");
    nlohmann::json encoded() const;
    friend bool operator==(const Assignment&, const Assignment&) = default;
  };

  // The most layers a valid request splits.
  static constexpr std::int64_t mostLayers = 4096;

  std::int64_t version = 1;  // 1 is the only valid version
  std::int64_t total_layers = 0;
  std::vector<Assignment> devices;

  GPUPlacementRequest() = default;
  // Every creator makes version 1.
  GPUPlacementRequest(std::int64_t totalLayers, std::vector<Assignment> assignments)
      : total_layers(totalLayers), devices(std::move(assignments)) {}
  GPUPlacementRequest(std::int64_t formatVersion, std::int64_t totalLayers,
                      std::vector<Assignment> assignments)
      : version(formatVersion), total_layers(totalLayers), devices(std::move(assignments)) {}

  // Every member required; no value is checked.
  static Decoded<GPUPlacementRequest> decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encoded() const;
  // Compact JSON text (the tool's --gpu-placement and --context-placement values).
  std::string json() const;

  // Layers of the first assignment with that id; 0 when there is none.
  std::int64_t layers(std::string_view deviceId) const;

  // The localised message of the first check that fails; none when valid.
  std::optional<std::string> error(const std::optional<GPUInventory>& inventory) const;

  // The request carried over to the devices present after a reconnect: each
  // assignment takes its device's current id and epoch. For the same model a
  // card back at another location is followed by card model (`saved`, or the
  // request's own identities, mapped with GPUDevice::matching). None unless
  // the result is valid against the inventory.
  std::optional<GPUPlacementRequest> reconnected(
      const std::optional<GPUInventory>& inventory, bool sameModel,
      const std::optional<std::vector<GPUDevice::Identity>>& saved) const;

  // Bytes of the share at `position` (its blocks, plus the head at 0); none
  // when the costs cannot give it.
  std::optional<double> minimumBytes(std::size_t position, const std::optional<GPUCosts>& costs) const;
  // minimumBytes with the device's working reserve.
  std::optional<double> bytes(std::size_t position, const std::optional<GPUCosts>& costs) const;

  // Editing, as the split editor does it. A refused edit leaves the request
  // unchanged; `error` reports what remains wrong.
  void toggle(const GPUDevice& device, bool selected);
  // The absorber (the last other device) gives or takes the difference.
  void assign(const GPUDevice& device, std::int64_t layers);
  void replace(std::string_view deviceId, const GPUDevice& device);
  void move(std::string_view deviceId, std::int64_t position);
  // Makes layer `end` the last one of `position`, the next device taking the rest.
  void setBoundary(std::int64_t position, std::int64_t end);
  // Hands out every layer from the front, each device as many as its memory holds.
  void fill(const std::optional<GPUInventory>& inventory);

  std::optional<std::size_t> absorber(std::string_view deviceId) const;
  bool canFill(const std::optional<GPUInventory>& inventory) const;
  // A copy after `assign`; none when it was refused.
  std::optional<GPUPlacementRequest> trial(const GPUDevice& device, std::int64_t layers) const;
  std::optional<double> bytes(const GPUDevice& device, std::int64_t layers,
                              const std::optional<GPUCosts>& costs) const;
  std::optional<bool> fits(const GPUDevice& device, std::int64_t layers,
                           const std::optional<GPUInventory>& inventory) const;
  // Whether every share fits its device's memory; none when a figure is
  // missing or the request is invalid.
  std::optional<bool> estimatedFit(const std::optional<GPUInventory>& inventory) const;
  // The position holding each layer, at most total_layers (and never more
  // than mostLayers) entries.
  std::vector<std::size_t> owners() const;
  // Layers whose running sum on their device passes the device's budget.
  std::set<std::int64_t> overflow(const std::optional<GPUCosts>& costs,
                                  const std::function<std::optional<double>(std::size_t)>& budget) const;

  friend bool operator==(const GPUPlacementRequest&, const GPUPlacementRequest&) = default;
};
