// The layer gauge's scale, positions, drawing and the count a pointer picks.
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "placement/layer_gauge_model.h"

namespace {

constexpr double gaugeGiB = 1073741824.0;

// Includes both ends: a gauge of t layers has t + 1 possible counts, from 0 to t.
std::set<std::int64_t> upTo(std::int64_t t) {
  std::set<std::int64_t> out;
  for (std::int64_t v = 0; v <= t; ++v) out.insert(v);
  return out;
}

// bytes is indexed by count, so 6 layers need 7 figures. Count 4 meets the 40 GiB budget exactly,
// and 5 and 6 go over it.
LayerGaugeModel memoryGauge(std::int64_t count) {
  LayerGaugeModel g;
  g.count = count;
  g.total = 6;
  g.budget = 40 * gaugeGiB;
  for (double f : {0, 10, 20, 30, 40, 45, 50}) g.bytes.push_back(f * gaugeGiB);
  g.reachable = upTo(6);
  return g;
}

// Without any figures the gauge can only use the layer scale.
LayerGaugeModel layerGauge(std::int64_t count, std::int64_t total, std::set<std::int64_t> reachable) {
  LayerGaugeModel g;
  g.count = count;
  g.total = total;
  g.bytes.assign(static_cast<std::size_t>(total) + 1, std::nullopt);
  g.reachable = std::move(reachable);
  return g;
}

TEST(LayerGauge, ScaleAndDrawing) {
  const auto g = memoryGauge(5);
  EXPECT_TRUE(g.estimated());
  // The scale is the largest reachable figure, 50 GiB. Count 5 needs 45, so the fill stops at the
  // budget, 40/50 = 0.8, and the excess runs on to 45/50 = 0.9.
  EXPECT_DOUBLE_EQ(g.scale(), 50 * gaugeGiB);
  const auto d = g.drawing(500);
  EXPECT_TRUE(d.memoryScale);
  EXPECT_DOUBLE_EQ(d.fill, 0.8);
  ASSERT_TRUE(d.excess);
  EXPECT_DOUBLE_EQ(d.excess->first, 0.8);
  EXPECT_DOUBLE_EQ(d.excess->second, 0.9);
  EXPECT_EQ(d.mark, 0.8);
  // The knob starts 8 left of its position: 0.9 * 500 - 8 = 442.
  EXPECT_DOUBLE_EQ(d.knobLeft, 442);

  struct Case {
    const char* what;
    LayerGaugeModel gauge;
  };
  // Each variant breaks one condition of the memory scale, and the gauge falls back to layers:
  // scale 6, fill 5/6, and no excess or mark.
  auto noBudget = memoryGauge(5);
  noBudget.budget = 0;
  auto missing = memoryGauge(5);
  missing.bytes[3] = std::nullopt;
  auto zeros = memoryGauge(5);
  for (auto& f : zeros.bytes) f = 0.0;
  auto outside = memoryGauge(5);
  outside.reachable.insert(9);
  for (const Case& c :
       {Case{"budget 0", noBudget}, Case{"a reachable count without a figure", missing},
        Case{"no figure above 0", zeros}, Case{"a reachable count past the figures", outside}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.gauge.estimated());
    EXPECT_DOUBLE_EQ(c.gauge.scale(), 6);
    const auto layer = c.gauge.drawing(600);
    EXPECT_FALSE(layer.memoryScale);
    EXPECT_DOUBLE_EQ(layer.fill, 5.0 / 6);
    EXPECT_FALSE(layer.excess);
    EXPECT_FALSE(layer.mark);
    EXPECT_DOUBLE_EQ(layer.knobLeft, 492);
  }
  // An unreachable count with no figure does not leave the memory scale.
  auto unreachable = memoryGauge(2);
  unreachable.bytes[6] = std::nullopt;
  unreachable.reachable.erase(6);
  EXPECT_TRUE(unreachable.estimated());
  // With 6 out of reach, count 5 has the largest figure left, 45 GiB.
  EXPECT_DOUBLE_EQ(unreachable.scale(), 45 * gaugeGiB);
}

TEST(LayerGauge, KnobStaysOnTheBar) {
  struct Case {
    std::int64_t count;
    double knobLeft;
  };
  // Count 1 of 4 on a width of 200 gives 50 - 8 = 42. Counts past the end are held at 4, giving
  // 192, and the left edge never goes below 0.
  for (const Case& c : {Case{0, 0}, Case{1, 42}, Case{4, 192}, Case{9, 192}, Case{-3, 0}}) {
    SCOPED_TRACE(c.count);
    EXPECT_DOUBLE_EQ(layerGauge(c.count, 4, upTo(4)).drawing(200).knobLeft, c.knobLeft);
  }
  // At least 1 even with no layers, so dividing by the scale stays defined.
  EXPECT_DOUBLE_EQ(layerGauge(0, 0, upTo(0)).scale(), 1);
}

// The position times the scale is compared with the reachable counts: 0.375 * 4 = 1.5 ties and
// takes the lower, while 0.55 * 4 = 2.2 is nearer to 4 than to 0.
TEST(LayerGauge, CountAtAPosition) {
  struct Case {
    const char* what;
    LayerGaugeModel gauge;
    double at;
    std::int64_t count;
  };
  auto memory = memoryGauge(0);
  // These counts stand at 0, 20 and 50 GiB. Position 0.5 is 25 GiB, nearest to count 2; 0.75 is
  // 37.5 GiB, nearer to 50 than to 20, so count 6.
  memory.reachable = {0, 2, 6};
  for (const Case& c : {
           Case{"a tie between 1 and 2 goes to 1", layerGauge(3, 4, upTo(4)), 0.375, 1},
           Case{"nearest", layerGauge(3, 4, upTo(4)), 0.4, 2},
           Case{"the far end", layerGauge(0, 4, upTo(4)), 1, 4},
           Case{"no reachable count keeps the count", layerGauge(3, 4, {}), 0.9, 3},
           Case{"unreachable counts are skipped", layerGauge(0, 4, {0, 4}), 0.45, 0},
           Case{"unreachable counts are skipped, far side", layerGauge(0, 4, {0, 4}), 0.55, 4},
           Case{"on the memory scale by figure", memory, 0.5, 2},
           Case{"on the memory scale by figure, high", memory, 0.75, 6},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.gauge.countAt(c.at), c.count);
  }
}

TEST(LayerGauge, PointerAndAccessibleValues) {
  EXPECT_DOUBLE_EQ(LayerGaugeModel::fraction(-5, 200), 0);
  EXPECT_DOUBLE_EQ(LayerGaugeModel::fraction(50, 200), 0.25);
  EXPECT_DOUBLE_EQ(LayerGaugeModel::fraction(500, 200), 1);
  EXPECT_DOUBLE_EQ(LayerGaugeModel::fraction(0.5, 1), 0.5);
  // A bar without width gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(LayerGaugeModel::fraction(3, 0), 0);
  struct Case {
    double value;
    std::int64_t rounded;
  };
  // Halves go away from zero, not to the even neighbour: 2.5 becomes 3 and -7.5 becomes -8.
  for (const Case& c : {Case{7.5, 8}, Case{-7.5, -8}, Case{2.5, 3}, Case{7.49, 7}, Case{0, 0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LayerGaugeModel::rounded(c.value), c.rounded);
  }
  EXPECT_EQ(layerGauge(0, 0, {}).maximum(), 1);
  EXPECT_EQ(layerGauge(0, 48, {}).maximum(), 48);
}

}  // namespace
