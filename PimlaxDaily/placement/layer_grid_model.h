#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "look/colour_role.h"
#include "placement/gpu_inventory.h"
#include "placement/gpu_placement_request.h"

// Every layer of a split as a small block, coloured by the GPU that holds it
// and shaded by the layer's weight, with the layers over budget outlined.
// Pure values: the grid widget paints these and turns a drag into a boundary.
struct LayerGridModel {
  GPUPlacementRequest request;
  std::optional<GPUCosts> costs;
  std::vector<pages::ColourRole> colours;  // one per assignment, in request order
  std::set<std::int64_t> overflow;         // layers over their GPU's budget

  // Blocks are 14 points with 3 between them.
  static constexpr double blockSize = 14;
  static constexpr double gap = 3;
  static constexpr double pitch = blockSize + gap;

  std::int64_t columns(double width) const;
  std::int64_t rows(double width) const;
  // The grid's height at a width.
  double height(double width) const;
  // One shade per layer, 0.3 … 1; every layer at or above the 95th
  // percentile of the block sizes is 1. At most the most layers a request
  // splits.
  std::vector<double> weights() const;
  // The position holding each layer.
  std::vector<std::size_t> owners() const { return request.owners(); }
  // The layer under a point of the grid.
  std::optional<std::int64_t> block(double x, double y, double width) const;
  // The last layer of each assignment but the last.
  std::vector<std::int64_t> boundaries() const;
  // The position whose boundary is nearest a layer (the smaller on a tie).
  std::optional<std::int64_t> nearestBoundary(std::int64_t layer) const;
  // Read out in place of the blocks, in the language shown now.
  std::string accessibilityLabel() const;

  friend bool operator==(const LayerGridModel&, const LayerGridModel&) = default;
};
