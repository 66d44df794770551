// The layer grid's columns, shading, blocks under the pointer, boundaries
// and its accessibility label.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "language_scope.h"
#include "placement/layer_grid_model.h"

namespace {

// The shares become devices d0, d1 and so on, in the order given, and nothing here checks that
// they add up to total. Without blocks the costs keep their default, which is the "no costs" case
// of the Weights test.
LayerGridModel grid(std::vector<std::int64_t> shares, std::int64_t total,
                    std::optional<std::vector<double>> blocks = std::nullopt) {
  std::vector<GPUPlacementRequest::Assignment> list;
  for (std::size_t i = 0; i < shares.size(); ++i)
    list.push_back({"d" + std::to_string(i), "hip", "e", shares[i]});
  LayerGridModel g;
  g.request = GPUPlacementRequest(total, std::move(list));
  if (blocks) {
    GPUCosts c;
    c.block_bytes = *blocks;
    g.costs = c;
  }
  return g;
}

TEST(LayerGrid, ColumnsAndRows) {
  struct Case {
    std::int64_t total;
    double width;
    std::int64_t columns;
    std::int64_t rows;
    double height;
  };
  // A block is 14 high with a gap of 3, so 6 rows take 6 * 17 - 3 = 99. Columns follow (width + 3)
  // / 17: 150 gives exactly 9 and 149 drops to 8. The count is held between 1, even at zero or
  // negative width, and the number of layers.
  for (const Case& c :
       {Case{48, 150, 9, 6, 99}, Case{48, 149, 8, 6, 99}, Case{10, 600, 10, 1, 14},
        Case{48, 0, 1, 48, 48 * 17 - 3}, Case{48, -40, 1, 48, 48 * 17 - 3}, Case{1, 5000, 1, 1, 14}}) {
    SCOPED_TRACE(testing::Message() << c.total << " layers at " << c.width);
    const auto g = grid({c.total}, c.total);
    EXPECT_EQ(g.columns(c.width), c.columns);
    EXPECT_EQ(g.rows(c.width), c.rows);
    EXPECT_DOUBLE_EQ(g.height(c.width), c.height);
  }
}

TEST(LayerGrid, Weights) {
  std::vector<double> ramp;
  for (int i = 1; i <= 20; ++i) ramp.push_back(i);
  const auto shaded = grid({20}, 20, ramp).weights();
  ASSERT_EQ(shaded.size(), 20u);
  // The cheapest block keeps 0.3. The scale runs from 1 to 19, hence the divisor 18, so block 19
  // already reaches 1 and block 20 is held there.
  EXPECT_DOUBLE_EQ(shaded[0], 0.3);
  EXPECT_DOUBLE_EQ(shaded[9], (9.0 / 18) * 0.7 + 0.3);
  EXPECT_DOUBLE_EQ(shaded[17], (17.0 / 18) * 0.7 + 0.3);
  EXPECT_DOUBLE_EQ(shaded[18], 1);
  EXPECT_DOUBLE_EQ(shaded[19], 1);

  struct Case {
    const char* what;
    LayerGridModel grid;
  };
  // When costs cannot rank the layers, the result is still one full weight per layer: ten values
  // even for nine entries.
  for (const Case& c :
       {Case{"9 entries for 10 layers", grid({10}, 10, std::vector<double>(9, 5))},
        Case{"no costs", grid({10}, 10)}, Case{"all zero", grid({10}, 10, std::vector<double>(10, 0))},
        Case{"all equal", grid({10}, 10, std::vector<double>(10, 7))}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.grid.weights(), std::vector<double>(10, 1.0));
  }
}

TEST(LayerGrid, BlockUnderThePointer) {
  const auto g = grid({5, 5}, 10);  // 150 wide: 9 columns, a second row of 1
  struct Case {
    double x;
    double y;
    std::optional<std::int64_t> block;
  };
  // The gap belongs to the block before it, so 16.9 is still block 0. At x = 153 the column would
  // be 9, outside the row; without that check it would pass for block 9 of the second row.
  for (const Case& c : {Case{0, 0, 0}, Case{16.9, 5, 0}, Case{17, 5, 1}, Case{149, 0, 8}, Case{2, 17, 9},
                        Case{20, 17, std::nullopt}, Case{153, 0, std::nullopt}, Case{-1, 0, std::nullopt},
                        Case{0, -0.5, std::nullopt}, Case{0, 40, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(g.block(c.x, c.y, 150), c.block);
  }
}

TEST(LayerGrid, Boundaries) {
  EXPECT_EQ(grid({30, 18}, 48).boundaries(), std::vector<std::int64_t>{29});
  // A boundary is the index of a device's last block: 10 - 1 = 9, then 10 + 20 - 1 = 29. The last
  // device adds none.
  EXPECT_EQ(grid({10, 20, 18}, 48).boundaries(), (std::vector<std::int64_t>{9, 29}));
  EXPECT_TRUE(grid({48}, 48).boundaries().empty());
  EXPECT_FALSE(grid({48}, 48).nearestBoundary(3));
  const auto three = grid({10, 20, 18}, 48);
  // The result is a position in boundaries(), not a layer index.
  EXPECT_EQ(three.nearestBoundary(0), 0);
  EXPECT_EQ(three.nearestBoundary(19), 0);  // 10 from both: the smaller position
  EXPECT_EQ(three.nearestBoundary(20), 1);
  EXPECT_EQ(three.nearestBoundary(47), 1);
}

TEST(LayerGrid, AccessibilityLabel) {
  {
    LanguageScope ja("ja");
    EXPECT_EQ(grid({30, 18}, 48).accessibilityLabel(), "層の割当グリッド：30 層、18 層");
  }
  LanguageScope en("en");
  EXPECT_EQ(grid({30, 18}, 48).accessibilityLabel(), "Layer assignment grid: 30 layers, 18 layers");
}

}  // namespace
