/*
 * Builds the inputs of the plan tests: load decodes a JSON fixture into a plan, and split turns
 * device shares into a request with that plan's connection epochs. The request then goes into
 * explicitSettings or target, which agree on a Context when given the same tokens. split
 * dereferences gpuInventory, so the plan passed to it must have one.
 */
#pragma once

// The fixture plans under fixtures/plan and small builders over them. Every
// fixture's inventory has the R9700 (R), the Mac GPU (M) and a W7900 (W).
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "placement/placement_plan.h"

namespace plan_fixtures {

inline const std::string R = "pci:1002:7551:03";
inline const std::string M = "metal:";
inline const std::string W = "pci:1002:7448:04";

using Shares = std::vector<std::pair<std::string, std::int64_t>>;

// Each call reads and decodes the file again, so a test may change its plan freely.
inline PlacementPlan load(const std::string& name) {
  std::ifstream in(std::string(PIMLAX_DAILY_FIXTURES) + "/plan/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto plan = PlacementPlan::decode(text.str());
  EXPECT_TRUE(plan.ok()) << name << ": " << (plan.ok() ? "" : plan.error().description());
  return std::move(plan).value();
}

// Keeps the order but drops backend and epoch, so comparisons look at devices and layers only.
inline Shares sharesOf(const GPUPlacementRequest& r) {
  Shares out;
  for (const auto& a : r.devices) out.emplace_back(a.device_id, a.layers);
  return out;
}

// A request over the plan's GPUs as they are attached now.
inline GPUPlacementRequest split(const Shares& shares, const PlacementPlan& plan, std::int64_t total = 49) {
  std::vector<GPUPlacementRequest::Assignment> list;
  for (const auto& [id, layers] : shares) {
    GPUPlacementRequest::Assignment a{id, id == M ? "metal" : "hip", "", layers};
    // An id that is not in the inventory keeps the empty epoch.
    for (const auto& d : plan.gpuInventory->devices)
      if (d.device_id == id) a.connection_epoch = d.connection_epoch;
    list.push_back(a);
  }
  return GPUPlacementRequest(total, std::move(list));
}

inline ModelSettings settings(std::int64_t amdLayers, std::int64_t contextTokens = 32768) {
  ModelSettings s(amdLayers, std::nullopt, std::nullopt, 4096, 0);
  s.contextTokens = contextTokens;
  return s;
}

inline ModelSettings explicitSettings(const GPUPlacementRequest& placement,
                                      std::int64_t contextTokens = 32768) {
  // The layer count stays 0 here; the split is carried by gpuPlacement alone.
  auto s = settings(0, contextTokens);
  s.gpuPlacement = placement;
  return s;
}

inline NativeRuntimeTarget target(const GPUPlacementRequest& placement, std::int64_t contextTokens,
                                  const std::string& socket) {
  // The fields not taken from arguments are constant, so two targets differ only in placement,
  // Context and socket.
  NativeRuntimeTarget t;
  t.placement = placement;
  t.context_tokens = contextTokens;
  t.bundle = "/bundle";
  t.controller_home = "/home";
  t.controller_binary = "/home/bin";
  t.controller_binary_sha256 = "abc";
  t.registry_id = "reg";
  t.controller_socket = socket;
  return t;
}

}  // namespace plan_fixtures
