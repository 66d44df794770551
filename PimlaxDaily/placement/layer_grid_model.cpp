/*
 * Lays a split's layers out as rows of equal blocks and maps points back to layers. The column
 * count follows from the width, and rows, height and hit tests build on it, so they agree only
 * when given the same width. Shades come from the block sizes, and boundaries from running sums of
 * the devices' own layer counts.
 */
#include "placement/layer_grid_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "l10n/localized.h"
#include "records/texts.h"

namespace {

// Layers a grid draws: total_layers, held to what a valid request splits.
std::int64_t layerCount(const GPUPlacementRequest& request) {
  return std::clamp<std::int64_t>(request.total_layers, 0, GPUPlacementRequest::mostLayers);
}

}  // namespace

std::int64_t LayerGridModel::columns(double width) const {
  // The last column has no gap after it, so one gap is added first: a width of 48 gives 51 / 17 =
  // 3 columns.
  const double fit = std::floor((width + gap) / pitch);
  const auto most = std::max<std::int64_t>(layerCount(request), 1);
  // Written as a negation so that NaN also lands here. The result is at least 1, which rows()
  // needs as its divisor.
  if (!(fit >= 1)) return 1;
  // Comparing as doubles first keeps a huge or infinite width out of the integer cast.
  return fit >= static_cast<double>(most) ? most : static_cast<std::int64_t>(fit);
}

std::int64_t LayerGridModel::rows(double width) const {
  const std::int64_t c = columns(width);
  // Rounds up: 10 layers in 4 columns give 13 / 4 = 3 rows.
  return (layerCount(request) + c - 1) / c;
}

double LayerGridModel::height(double width) const {
  const std::int64_t r = rows(width);
  return r > 0 ? static_cast<double>(r) * pitch - gap : 0;
}

std::vector<double> LayerGridModel::weights() const {
  const auto n = static_cast<std::size_t>(layerCount(request));
  std::vector<double> out(n, 1.0);
  if (!costs || costs->block_bytes.size() != n || n == 0) return out;
  const auto& sizes = costs->block_bytes;
  if (!(*std::max_element(sizes.begin(), sizes.end()) > 0)) return out;
  std::vector<double> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  const double lo = sorted.front();
  // The index rounds down: 32 layers give 31 * 95 / 100 = 29, so the two largest sizes do not
  // stretch the scale.
  const double p = sorted[((n - 1) * 95) / 100];
  // Without this, equal sizes would divide by zero below.
  if (lo >= p) return out;
  // With lo 100 and p 200, a size of 150 gives 0.5 * 0.7 + 0.3 = 0.65.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::min((sizes[i] - lo) / (p - lo), 1.0) * 0.7 + 0.3;
  return out;
}

std::optional<std::int64_t> LayerGridModel::block(double x, double y, double width) const {
  if (!(x >= 0) || !(y >= 0)) return std::nullopt;
  const double column = std::floor(x / pitch);
  const double row = std::floor(y / pitch);
  const std::int64_t c = columns(width);
  const auto n = layerCount(request);
  // The row is bounded before the cast and the multiplication. A point in a gap counts for the
  // block before it, since the pitch includes the gap.
  if (column >= static_cast<double>(c) || row >= static_cast<double>(n)) return std::nullopt;
  const std::int64_t index = static_cast<std::int64_t>(row) * c + static_cast<std::int64_t>(column);
  if (index >= n) return std::nullopt;
  return index;
}

std::vector<std::int64_t> LayerGridModel::boundaries() const {
  std::vector<std::int64_t> out;
  std::int64_t sum = 0;
  for (std::size_t k = 0; k + 1 < request.devices.size(); ++k) {
    // Counts come from a decoded request: the sum saturates instead of overflowing.
    if (__builtin_add_overflow(sum, request.devices[k].layers, &sum))
      sum = request.devices[k].layers > 0 ? std::numeric_limits<std::int64_t>::max()
                                          : std::numeric_limits<std::int64_t>::min() + 1;
    // Devices holding 10, 20 and 5 layers give 9 and 29.
    out.push_back(sum - 1);
  }
  return out;
}

std::optional<std::int64_t> LayerGridModel::nearestBoundary(std::int64_t layer) const {
  std::optional<std::int64_t> best;
  double distance = std::numeric_limits<double>::infinity();
  const auto all = boundaries();
  for (std::size_t k = 0; k < all.size(); ++k) {
    // Subtracting as doubles avoids integer overflow when a sum has saturated.
    const double d = std::abs(static_cast<double>(all[k]) - static_cast<double>(layer));
    if (d < distance) {
      distance = d;
      best = static_cast<std::int64_t>(k);
    }
  }
  return best;
}

std::string LayerGridModel::accessibilityLabel() const {
  std::string out = l10n::L("層の割当グリッド：");
  for (std::size_t i = 0; i < request.devices.size(); ++i) {
    if (i > 0) out += l10n::L("、");
    out += l10n::L("%@ 層", records::decimal(request.devices[i].layers));
  }
  return out;
}
