// pimlax-probe's layer-gauge and layer-grid verbs, run as a program.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"

namespace {

using nlohmann::json;
constexpr double probeGiB = 1073741824.0;

// The index into `bytes` is a layer count, so a total of 6 needs seven entries, from 0 to 6. The
// steps are 10 GiB up to 40 and then 5, which puts the count of 5 at 45 GiB.
json gaugeFields(double budget) {
  json bytes = json::array();
  for (double f : {0, 10, 20, 30, 40, 45, 50}) bytes.push_back(f * probeGiB);
  return {
      {"count", 5},  {"total", 6}, {"budget", budget}, {"bytes", bytes}, {"reachable", {0, 1, 2, 3, 4, 5, 6}},
      {"width", 100}};
}

TEST(ProbeSplitViews, LayerGauge) {
  // The scale is the largest entry, 50 GiB. The budget of 40 gives 40/50 = 0.8 for fill and mark,
  // and the 45 GiB in use make the excess run from 0.8 to 0.9.
  const json memory = probe_runner::line({"layer-gauge", gaugeFields(40 * probeGiB).dump(), "0.85"});
  EXPECT_EQ(memory["estimated"], true);
  EXPECT_EQ(memory["scale"], 50 * probeGiB);
  EXPECT_EQ(memory["drawing"]["fill"], 0.8);
  EXPECT_EQ(memory["drawing"]["excess"], json({0.8, 0.9}));
  EXPECT_EQ(memory["drawing"]["mark"], 0.8);
  EXPECT_EQ(memory["count_at"]["0.85"], 4);  // 0.8 and 0.9 tie: the smaller

  // With a budget of 0 the gauge counts layers instead of bytes: the scale is the total of 6 and
  // there is no budget mark.
  const json layers = probe_runner::line({"layer-gauge", gaugeFields(0).dump()});
  EXPECT_EQ(layers["estimated"], false);
  EXPECT_EQ(layers["scale"], 6.0);
  EXPECT_TRUE(layers["drawing"]["mark"].is_null());

  // Five null byte values leave positions to the layer count: 0.375 of 4 is 1.5, a tie between 1
  // and 2 that goes to the smaller.
  const json four = {
      {"count", 3}, {"total", 4}, {"bytes", json(std::vector<json>(5))}, {"reachable", {0, 1, 2, 3, 4}}};
  EXPECT_EQ(probe_runner::line({"layer-gauge", four.dump(), "0.375"})["count_at"]["0.375"], 1);
  json none = four;
  // With nothing reachable the present count of 3 stays, although 0.9 of 4 is nearest to 4.
  none["reachable"] = json::array();
  EXPECT_EQ(probe_runner::line({"layer-gauge", none.dump(), "0.9"})["count_at"]["0.9"], 3);
}

TEST(ProbeSplitViews, LayerGrid) {
  // Makes one device per share, d0, d1 and so on; `costs` stays null unless a case gives them.
  const auto fields = [](std::vector<int> shares, int total, double width, json costs = nullptr) {
    json devices = json::array();
    for (std::size_t i = 0; i < shares.size(); ++i)
      devices.push_back({{"device_id", "d" + std::to_string(i)},
                         {"backend", "hip"},
                         {"connection_epoch", "1"},
                         {"layers", shares[i]}});
    return json{{"request", {{"version", 1}, {"total_layers", total}, {"devices", devices}}},
                {"costs", costs},
                {"width", width}}
        .dump();
  };
  // 150 is the smallest width that holds nine columns; one less drops to eight.
  EXPECT_EQ(probe_runner::line({"layer-grid", fields({48}, 48, 150)})["columns"], 9);
  EXPECT_EQ(probe_runner::line({"layer-grid", fields({48}, 48, 149)})["columns"], 8);
  // Ten layers take ten columns at most, and the blocks do not stretch over the width of 600: x =
  // 20 is already in the second block and x = 200 is past the last.
  const json ten = probe_runner::line({"layer-grid", fields({10}, 10, 600), "20,5", "200,5"});
  EXPECT_EQ(ten["rows"], 1);
  EXPECT_EQ(ten["columns"], 10);
  EXPECT_EQ(ten["block_at"]["20,5"], 1);
  EXPECT_TRUE(ten["block_at"]["200,5"].is_null());

  // Nine block costs do not match ten layers, and the weights are all 1.
  json nine = {
      {"head_bytes", 0}, {"block_bytes", std::vector<double>(9, 5)}, {"reserve_bytes", json::object()}};
  EXPECT_EQ(probe_runner::line({"layer-grid", fields({10}, 10, 600, nine)})["weights"],
            json(std::vector<double>(10, 1)));
  std::vector<double> ramp;
  for (int i = 1; i <= 20; ++i) ramp.push_back(i);
  json twenty = {{"head_bytes", 0}, {"block_bytes", ramp}, {"reserve_bytes", json::object()}};
  // Costs rise from 1 to 20. The cheapest layer still weighs 0.3, and the nineteenth already has
  // full weight, before the largest cost is reached.
  const json shaded = probe_runner::line({"layer-grid", fields({20}, 20, 600, twenty)});
  EXPECT_EQ(shaded["weights"][0], 0.3);
  EXPECT_EQ(shaded["weights"][18], 1.0);

  const json split = probe_runner::line({"--lang", "ja", "layer-grid", fields({30, 18}, 48, 300)});
  EXPECT_EQ(split["accessibility"], "層の割当グリッド：30 層、18 層");
  // A boundary is the index of the last block of a device, so 30 layers end at 29; a single device
  // has none.
  EXPECT_EQ(split["boundaries"], json({29}));
  EXPECT_EQ(probe_runner::line({"layer-grid", fields({48}, 48, 300)})["boundaries"], json::array());
}

}  // namespace
