/*
 * Maps layer counts to places along a gauge and a place back to a count. The axis is in bytes when
 * estimated holds and in layers otherwise; scale, position and drawing all ask estimated, so they
 * change units together.
 */
#include "placement/layer_gauge_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

std::optional<double> figureAt(const std::vector<std::optional<double>>& bytes, std::int64_t v) {
  if (v < 0 || static_cast<std::uint64_t>(v) >= bytes.size()) return std::nullopt;
  return bytes[static_cast<std::size_t>(v)];
}

}  // namespace

bool LayerGaugeModel::estimated() const {
  if (budget <= 0) return false;
  bool positive = false;
  // One reachable count without a figure turns the whole gauge to layers, so the two units never
  // mix.
  for (std::int64_t v : reachable) {
    const auto figure = figureAt(bytes, v);
    if (!figure) return false;
    positive = positive || *figure > 0;
  }
  return positive;
}

double LayerGaugeModel::scale() const {
  if (!estimated()) return static_cast<double>(std::max<std::int64_t>(total, 1));
  double largest = budget;
  // Taking in every figure, reachable or not, keeps byte positions at 1 or below.
  for (const auto& figure : bytes)
    if (figure) largest = std::max(largest, *figure);
  return largest;
}

double LayerGaugeModel::position(std::int64_t v) const {
  const double s = scale();
  if (estimated()) return figureAt(bytes, v).value_or(0) / s;
  return static_cast<double>(v) / s;
}

std::int64_t LayerGaugeModel::countAt(double x) const {
  std::optional<std::int64_t> best;
  double distance = std::numeric_limits<double>::infinity();
  for (std::int64_t v : reachable) {  // ascending: a tie keeps the smaller
    if (v < 0 || static_cast<std::uint64_t>(v) >= bytes.size()) continue;
    const double d = std::abs(position(v) - x);
    if (d < distance) {
      distance = d;
      best = v;
    }
  }
  // Reached without a best when no reachable count has an entry in bytes or x is not finite.
  return best.value_or(count);
}

double LayerGaugeModel::fraction(double x, double width) {
  const double clamped = std::clamp(x, 0.0, std::max(width, 0.0));
  // Widths of 1 or less divide by 1, which avoids a division by zero.
  return clamped / (width > 1 ? width : 1);
}

std::int64_t LayerGaugeModel::rounded(double value) {
  if (!std::isfinite(value)) return 0;
  // Converting a double beyond the 64-bit range is undefined, hence the clamp before the cast.
  const double limit = 9.0e18;  // inside the 64-bit range
  return static_cast<std::int64_t>(std::round(std::clamp(value, -limit, limit)));
}

LayerGaugeModel::Drawing LayerGaugeModel::drawing(double width) const {
  Drawing out;
  out.memoryScale = estimated();
  const auto last = static_cast<std::int64_t>(bytes.empty() ? 0 : bytes.size() - 1);
  const std::int64_t shown = std::clamp<std::int64_t>(count, 0, last);
  const double f = position(shown);
  // With a budget of 8 and a largest figure of 10 at the shown count, b is 0.8 and f is 1: the
  // fill stops at 0.8 and the excess runs from 0.8 to 1.
  const double b = out.memoryScale ? budget / scale() : 1.0;
  out.fill = std::min(f, b);
  if (f > b) out.excess = std::make_pair(b, f);
  if (out.memoryScale && b < 1) out.mark = b;
  out.knobLeft = std::max(std::min(width, width * f) - knobSize / 2, 0.0);
  return out;
}
