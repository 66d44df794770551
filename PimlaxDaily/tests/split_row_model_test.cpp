// The split editor's GPU rows: their values, texts, gauge figures and the
// re-attach menu.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language_scope.h"
#include "placement/split_editor_model.h"
#include "split_editor_fixtures.h"

namespace {

using namespace split_fixtures;

// Checks what the split editor shows for one GPU: the layer count, the memory figure with its
// notes, the gauge and the choice of replacements for a missing GPU. Rows are not built directly
// but looked up by id in a SplitEditorModel, so the plan and the saved split decide their content.
// Memory figures follow from the fixture costs: the blocks a GPU holds, its reserve and, on the
// first GPU of the split, the head. The last test covers sizes at which the editor gives up its
// gauges and edits.
std::vector<std::string> ids(const std::vector<GPUDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.device_id);
  return out;
}

TEST(SplitRowModel, Texts) {
  LanguageScope ja("ja");
  auto noReserve = twoGPUPlan();
  // R's figure loses the 1 GiB reserve and becomes a minimum: head 1 plus 30 blocks of 0.5 GiB is
  // 16.0 instead of 17.0.
  noReserve->gpuInventory->costs->reserve_known = std::map<std::string, bool>{{R, false}};
  auto small = twoGPUPlan();
  small->gpuInventory->devices[0].memory_bytes = 10 * GiB;
  auto bare = twoGPUPlan();
  // Without costs the figure falls back to the GPU's memory alone, and a note says why.
  bare->gpuInventory->costs = std::nullopt;
  auto noted = twoGPUPlan();
  noted->gpuInventory->costs->reserve_notes =
      std::map<std::string, std::string>{{R, "実測した診断候補 c の予算。"}};
  auto noMemory = twoGPUPlan();
  // Device 1 is X, which has 18 layers and known costs. With no memory size to compare against,
  // its figure is still a lone dash.
  noMemory->gpuInventory->devices[1].memory_bytes = std::nullopt;

  struct Case {
    const char* what;
    std::shared_ptr<PlacementPlan> plan;
    std::string id;
    std::string layers;
    bool quiet;
    std::string figure;
    bool over;
    std::vector<std::string> notes;
  };
  // The cases share these settings, so their differences come from the plan and the row looked up.
  const auto split30 = settingsWith(split({{R, 30}, {X, 18}}));
  for (const Case& c : {
           Case{"estimated", twoGPUPlan(), R, "30 層", false, "17.0 GiB / 32.0 GiB", false, {}},
           Case{"outside the split", twoGPUPlan(), M, "0 層", true, "予算 64.0 GiB", false, {}},
           Case{"outside the split, no memory", noMemory, X, "18 層", false, "—", false, {}},
           Case{"a minimum without a reserve",
                noReserve,
                R,
                "30 層",
                false,
                "最低 16.0 GiB / 32.0 GiB",
                false,
                {"この GPU・実行候補・Context の予備領域は未計測です。"}},
           Case{"an estimate above memory", small, R, "30 層", false, "17.0 GiB / 10.0 GiB", true, {}},
           Case{"no figure at all",
                bare,
                R,
                "30 層",
                false,
                "予算 32.0 GiB",
                false,
                {"この Context の重み・KV 容量は取得できません。"}},
           Case{"a reserve note",
                noted,
                R,
                "30 層",
                false,
                "17.0 GiB / 32.0 GiB",
                false,
                {"実測した診断候補 c の予算。"}},
           Case{"a network GPU",
                twoGPUPlan(),
                N,
                "0 層",
                true,
                "予算 8.0 GiB",
                false,
                {"ネットワークの GPU はまだ配置に使えません。"}},
       }) {
    SCOPED_TRACE(c.what);
    const SplitEditorModel m(c.plan, split30, {});
    const SplitRowModel* row = m.row(c.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->layersText, c.layers);
    EXPECT_EQ(row->layersQuiet, c.quiet);
    EXPECT_EQ(row->figureText, c.figure);
    EXPECT_EQ(row->figureOver, c.over);
    EXPECT_EQ(row->notes, c.notes);
    EXPECT_EQ(row->help, c.id);
    // A gauge exists for GPUs with 0 layers, without costs and on the network too, as long as the
    // split's size is one the editor can handle.
    EXPECT_TRUE(row->gauge);
  }
}

TEST(SplitRowModel, UsableAndReattach) {
  LanguageScope ja("ja");
  const std::string gone = "pci:1002:7551:09";
  const SplitEditorModel m(twoGPUPlan(), settingsWith(split({{R, 30}, {gone, 18}})), {});
  const SplitRowModel* saved = m.row(gone);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->connected);
  EXPECT_FALSE(saved->usable);
  EXPECT_EQ(saved->colour, pages::ColourRole::gpuAbsent);
  EXPECT_EQ(saved->help, gone + " (未接続)");
  EXPECT_EQ(saved->memoryKind, "未接続");
  EXPECT_TRUE(saved->reattach);
  // Connected local GPUs are offered, including R, which already has layers in the split. N is
  // left out because network GPUs cannot be used.
  EXPECT_EQ(ids(saved->reattachTargets), (std::vector<std::string>{R, X, M}));
  EXPECT_FALSE(m.row(R)->reattach);
  EXPECT_TRUE(m.row(R)->usable);
  EXPECT_FALSE(m.row(N)->usable);
  EXPECT_TRUE(m.row(N)->remote);

  const auto moved = m.reattach(gone, *m.device(X));
  ASSERT_TRUE(moved && moved->settings);
  EXPECT_EQ(sharesOf(*moved->settings->gpuPlacement), (Shares{{R, 30}, {X, 18}}));

  auto network = twoGPUPlan();
  // With just a network GPU left, the row still asks to be re-attached but has no target to offer.
  network->gpuInventory->devices = {gpu(N, "rpc-hip", "W7900", 8 * GiB)};
  const SplitEditorModel remoteOnly(network, settingsWith(split({{R, 30}, {gone, 18}})), {});
  EXPECT_TRUE(remoteOnly.row(gone)->reattach);
  EXPECT_TRUE(remoteOnly.row(gone)->reattachTargets.empty());
}

TEST(SplitRowModel, GaugeFigures) {
  auto plan = twoGPUPlan();
  plan->gpuInventory->total_layers = 4;
  plan->gpuInventory->costs = costs(4);
  // Replaces the 0.5 GiB blocks from costs(4). With 1 GiB blocks, a 0.5 GiB reserve and a 1 GiB
  // head, each gauge step can be told apart.
  plan->gpuInventory->costs->block_bytes.assign(4, 1 * GiB);
  plan->gpuInventory->costs->reserve_bytes = {{R, 0.5 * GiB}, {X, 0.5 * GiB}, {M, 0.5 * GiB}};
  const SplitEditorModel m(plan, settingsWith(split({{R, 3}, {X, 1}}, 4)), {});

  using Figures = std::vector<std::optional<double>>;
  // Index n of bytes is the need at n layers. For R at 3 that is head 1 + 3 blocks + reserve 0.5 =
  // 4.5 GiB.
  const auto first = m.row(R)->gauge;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 3);
  EXPECT_EQ(first->total, 4);
  EXPECT_EQ(first->budget, 32 * GiB);
  // 0 leaves the split; the head counts on the first GPU; 4 leaves R alone.
  EXPECT_EQ(first->bytes, (Figures{0.0, 2.5 * GiB, 3.5 * GiB, 4.5 * GiB, 5.5 * GiB}));
  EXPECT_EQ(first->reachable, (std::set<std::int64_t>{0, 1, 2, 3, 4}));
  const auto second = m.row(X)->gauge;
  // X pays no head while R is in the split: 3 layers need 3.5 GiB. At 4 layers X is alone and
  // takes the head too, hence 5.5 and not 4.5.
  EXPECT_EQ(second->bytes, (Figures{0.0, 1.5 * GiB, 2.5 * GiB, 3.5 * GiB, 5.5 * GiB}));

  // A GPU outside the split: its absorber (X) holds only 1 layer.
  const auto outside = m.row(M)->gauge;
  EXPECT_EQ(outside->count, 0);
  // Counts that cannot be reached have no byte figure, so the two sets of values must agree: 0 and
  // 1 here, nothing from 2 upwards.
  EXPECT_EQ(outside->reachable, (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(outside->bytes, (Figures{0.0, 1.5 * GiB, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(SplitRowModel, NoGaugeOutsideTheSizesValidationTakes) {
  LanguageScope ja("ja");
  // (Mended) a saved total far beyond what validation takes is shown at once,
  // without the billion trial placements a gauge would need.
  for (std::int64_t total : {std::int64_t{1'000'000'000}, std::int64_t{4097}, std::int64_t{0}}) {
    SCOPED_TRACE(total);
    const SplitEditorModel m(twoGPUPlan(), settingsWith(split({{R, 30}, {X, 18}}, total)), {});
    EXPECT_FALSE(m.editable());
    EXPECT_FALSE(m.grid());
    for (const auto& row : m.rowModels()) EXPECT_FALSE(row.gauge);
  }
  std::vector<std::pair<std::string, std::int64_t>> many;
  // One layer each adds up to the stated total of 17, so a shortfall in layers is not what turns
  // editing off.
  for (int i = 0; i < 17; ++i) many.emplace_back("pci:1:1:" + std::to_string(i), 1);
  const SplitEditorModel seventeen(twoGPUPlan(), settingsWith(split(many, 17)), {});
  EXPECT_FALSE(seventeen.editable());
  // Just 48 of 4096 layers are assigned, yet the split can be edited: editable() does not require
  // a complete assignment.
  EXPECT_TRUE(SplitEditorModel(twoGPUPlan(), settingsWith(split({{R, 30}, {X, 18}}, 4096)), {}).editable());
}

}  // namespace
