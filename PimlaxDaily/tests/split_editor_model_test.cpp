// The split editor's derived values, messages, header, rows order and edits.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "language_scope.h"
#include "placement/split_editor_model.h"
#include "split_editor_fixtures.h"

namespace {

using namespace split_fixtures;

// Checks the model behind the split editor: it is built from a plan, settings and an editing
// order, and its messages, chips, row order and edits are read back. Plans come from the fixtures,
// and a test changes what it is about before it builds the model. An edit leaves its model as it
// was and returns new settings and a new order, so the tests pass both to another SplitEditorModel
// to see the result. Where displayed text is compared, the language is first held to Japanese,
// because the expected strings are Japanese.
std::vector<std::string> rowIds(const SplitEditorModel& m) {
  std::vector<std::string> out;
  for (const auto& d : m.rows()) out.push_back(d.device_id);
  return out;
}

TEST(SplitEditorModel, Messages) {
  LanguageScope ja("ja");
  // An empty optional means the model gives no message in that place, which is checked as strictly
  // as a text. The messages are independent: a split short of layers has both a status and a
  // closing note, while one with a matching runtime has neither.
  struct Case {
    const char* what;
    std::shared_ptr<PlacementPlan> plan;
    ModelSettings settings;
    std::optional<SplitEditorModel::Message> list;
    std::optional<std::string> status;
    std::optional<std::string> closing;
    bool validated;
  };
  const std::string notConnected = "保存済みの構成の GPU が接続されていないため Load できません";
  const std::string saveOnly =
      "保存のみ：このGPU・モデル・Contextに対応した実行候補が登録されていないため Load できません。";
  const std::string unverified = "未検証の割当：load 時の容量・GET_ROWS 検査は有効です";
  const SplitEditorModel::Message noGPUs{"選択できる GPU がありません", false};

  // With no layer total, settings that name no placement yield no request, so there is nothing to
  // warn about and the three messages stay empty.
  auto noTotal = twoGPUPlan();
  noTotal->gpuInventory->total_layers = std::nullopt;
  auto noInventory = twoGPUPlan();
  noInventory->gpuInventory = std::nullopt;
  // The four devices are still listed here, yet the error text takes the list message's place and
  // the status is the same as with no inventory at all.
  auto broken = twoGPUPlan();
  broken->gpuInventory->error = "x";
  auto tooBig = twoGPUPlan();
  auto over = twoGPUPlan();
  // Device 1 is X. Its 18 blocks of 0.5 GiB plus the 1 GiB reserve come to 10 GiB, which fits the
  // fixture's 16 GiB but not these 4 GiB.
  over->gpuInventory->devices[1].memory_bytes = 4 * GiB;
  auto withTarget = twoGPUPlan();
  // The target repeats the split the case saves, at the plan's own context of 32768. The same
  // settings on a plan without a target keep the save-only note.
  withTarget->nativeRuntimeTargets.push_back(target(split({{R, 30}, {X, 18}})));

  auto legacyGone = legacyPlan();
  // R has to be copied before the erase, because devices[0] is X afterwards. The known entry still
  // holds the name R9700, which the message shows once the device has left the inventory.
  legacyGone->known.push_back(legacyGone->gpuInventory->devices[0]);
  legacyGone->gpuInventory->devices.erase(legacyGone->gpuInventory->devices.begin());
  auto legacyNoFit = legacyPlan();
  // The fixture records 30 layers as fitting. Flipping that one flag brings up the status, and the
  // unverified note stays beside it, since fitting and being validated are separate facts.
  legacyNoFit->placements = {{30, false}};
  auto legacyValidated = legacyPlan();
  // This 30 must equal the layer count in the case's settings for the split to count as validated.
  legacyValidated->validated = {30};

  // The legacy cases carry a bare layer count instead of a placement. Their closing note speaks of
  // an unverified allocation, except where the eGPU is gone and the save-only note applies. A
  // count of 0 gets no note, yet it is not reported as validated either.
  for (const Case& c : {
           Case{"no request", noTotal, settingsWith(std::nullopt), std::nullopt, std::nullopt, std::nullopt,
                false},
           Case{"no inventory", noInventory, settingsWith(split({{R, 30}, {X, 18}})), noGPUs,
                "GPU 一覧・モデルの層数を確認できません。更新してください。", saveOnly, false},
           Case{"an inventory error", broken, settingsWith(split({{R, 30}, {X, 18}})),
                SplitEditorModel::Message{"GPU一覧を確認できません：x", true},
                "GPU 一覧・モデルの層数を確認できません。更新してください。", saveOnly, false},
           Case{"a saved GPU missing", twoGPUPlan(), settingsWith(split({{R, 30}, {"pci:1:2:3", 18}})),
                std::nullopt, notConnected, saveOnly, false},
           Case{"a split that fits, without a runtime", twoGPUPlan(), settingsWith(split({{R, 30}, {X, 18}})),
                std::nullopt, std::nullopt, saveOnly, false},
           Case{"a split with a runtime", withTarget, settingsWith(split({{R, 30}, {X, 18}})), std::nullopt,
                std::nullopt, std::nullopt, false},
           Case{"an estimate over memory", over, settingsWith(split({{R, 30}, {X, 18}})), std::nullopt,
                "見積もりでは収まらない GPU があります", saveOnly, false},
           Case{"not all layers given", twoGPUPlan(), settingsWith(split({{R, 30}, {X, 10}})), std::nullopt,
                "割当 40 / 48 層。全層を割り当ててください。", saveOnly, false},
           Case{"(mended) a billion layers", tooBig, settingsWith(split({{R, 30}, {X, 18}}, 1'000'000'000)),
                std::nullopt, "GPU 選択が不正です", saveOnly, false},
           Case{"a legacy split with its eGPU gone", legacyGone, legacySettings(30), std::nullopt,
                "保存済みの構成の eGPU（R9700）が接続されていないため Load できません", saveOnly, false},
           Case{"a legacy split the plan measured not to fit", legacyNoFit, legacySettings(30), std::nullopt,
                "この設定は収まりません", unverified, false},
           Case{"a legacy split not validated", legacyPlan(), legacySettings(30), std::nullopt, std::nullopt,
                unverified, false},
           Case{"a validated legacy split", legacyValidated, legacySettings(30), std::nullopt, std::nullopt,
                std::nullopt, true},
           Case{"a legacy split of 0 layers on the runtime GPU", legacyPlan(), legacySettings(0),
                std::nullopt, std::nullopt, std::nullopt, false},
       }) {
    SCOPED_TRACE(c.what);
    const SplitEditorModel m(c.plan, c.settings, {});
    EXPECT_EQ(m.listMessage(), c.list);
    EXPECT_EQ(m.statusMessage(), c.status);
    EXPECT_EQ(m.closingNote(), c.closing);
    EXPECT_EQ(m.validated(), c.validated);
  }
}

TEST(SplitEditorModel, NoteFollowsTheCosts) {
  LanguageScope ja("ja");
  // Without costs there are no block sizes to add up, so the note stops explaining the estimate
  // and says that there is none.
  auto bare = twoGPUPlan();
  bare->gpuInventory->costs = std::nullopt;
  EXPECT_EQ(SplitEditorModel(twoGPUPlan(), settingsWith(std::nullopt), {}).note(),
            "0 層の GPU は使いません。増やした分は順番で最後の GPU から移ります。見積もり：重み＋KV（現在の "
            "Context）＋作業領域、埋め込み・出力は先頭の GPU。");
  EXPECT_EQ(SplitEditorModel(bare, settingsWith(std::nullopt), {}).note(),
            "このモデルはブロックごとの容量を計算できないため、メモリの見積もりはありません。");
}

TEST(SplitEditorModel, HeaderOfASplit) {
  LanguageScope ja("ja");
  const SplitEditorModel m(twoGPUPlan(), settingsWith(split({{R, 30}, {X, 18}})), {});
  using Chip = SplitEditorModel::Chip;
  // Each chip names the end that is never cut: its layer count.
  EXPECT_EQ(m.chips(), (std::vector<Chip>{
                           {R, "R9700 30 層", "memorychip", pages::ColourRole::gpuRadeon, " 30 層"},
                           {X, "RX580 18 層", "memorychip", pages::ColourRole::gpuRadeonSecond, " 18 層"}}));
  // Head 1 + 30 blocks + reserve 1 on the first, 18 blocks + reserve 1 on the second.
  EXPECT_EQ(m.totalsText(), "48 層 · 見込み 合計 27.0 GiB");
  EXPECT_TRUE(m.canFill());
  EXPECT_TRUE(m.editable());
  ASSERT_TRUE(m.grid());
  EXPECT_EQ(m.grid()->colours, (std::vector<pages::ColourRole>{pages::ColourRole::gpuRadeon,
                                                               pages::ColourRole::gpuRadeonSecond}));

  auto unmeasured = twoGPUPlan();
  // One unmeasured reserve within the split voids the sum. R's 17 GiB could still be computed, but
  // a total lacking X's reserve would read too low, so the text keeps just the layer count and
  // filling is off.
  unmeasured->gpuInventory->costs->reserve_known = std::map<std::string, bool>{{X, false}};
  const SplitEditorModel partial(unmeasured, settingsWith(split({{R, 30}, {X, 18}})), {});
  EXPECT_EQ(partial.totalsText(), "48 層");
  EXPECT_FALSE(partial.canFill());

  // A layer count of 0 means the whole model on the R9700.
  const SplitEditorModel whole(twoGPUPlan(), settingsWith(std::nullopt), {});
  EXPECT_EQ(whole.chips(),
            (std::vector<Chip>{{R, "R9700 48 層", "memorychip", pages::ColourRole::gpuRadeon, " 48 層"}}));
  // GPUs with 0 layers get rows too, after those in the split, so X, M and N appear here although
  // the chips name R alone.
  EXPECT_EQ(rowIds(whole), (std::vector<std::string>{R, X, M, N}));

  auto noTotal = twoGPUPlan();
  noTotal->gpuInventory->total_layers = std::nullopt;
  // The whole-model split cannot be sized without a total, so the request is absent rather than a
  // split of 0 layers. The rows do not depend on it and keep the inventory's order.
  const SplitEditorModel absent(noTotal, settingsWith(std::nullopt), {});
  EXPECT_FALSE(absent.request());
  EXPECT_TRUE(absent.chips().empty());
  EXPECT_EQ(absent.totalsText(), "0 層");
  EXPECT_FALSE(absent.canFill());
  EXPECT_FALSE(absent.grid());
  EXPECT_EQ(rowIds(absent), (std::vector<std::string>{R, X, M, N}));
}

TEST(SplitEditorModel, Colours) {
  struct Case {
    const char* what;
    std::string backend;
    std::string name;
    pages::ColourRole colour;
  };
  // The backend counts before the name: a metal or rpc-metal device called R9700 does not get the
  // R9700 colour. Among hip devices the name decides, letter case included.
  for (const Case& c : {Case{"metal", "metal", "R9700", pages::ColourRole::gpuMetal},
                        Case{"a Mac node", "rpc-metal", "R9700", pages::ColourRole::gpuMacNode},
                        Case{"R9700", "hip", "R9700", pages::ColourRole::gpuRadeon},
                        Case{"RX580", "hip", "RX580", pages::ColourRole::gpuRadeonSecond},
                        Case{"intel", "intel", "Arc", pages::ColourRole::gpuIntel},
                        Case{"any other", "hip", "W7900", pages::ColourRole::gpuOther},
                        Case{"names compare exactly", "hip", "r9700", pages::ColourRole::gpuOther}}) {
    SCOPED_TRACE(c.what);
    auto plan = twoGPUPlan();
    // The id stays R in these cases, so a colour that differs between them can come from the
    // backend and name alone.
    plan->gpuInventory->devices[0].backend = c.backend;
    plan->gpuInventory->devices[0].name = c.name;
    EXPECT_EQ(SplitEditorModel(plan, settingsWith(std::nullopt), {}).colour(R), c.colour);
  }
  auto plan = twoGPUPlan();
  // Its backend and name would earn the R9700 colour if it were connected. Being merely known
  // gives it the same absent colour as an id found nowhere.
  plan->known.push_back(gpu("pci:9:9:9", "hip", "R9700", 32 * GiB));
  const SplitEditorModel m(plan, settingsWith(std::nullopt), {});
  EXPECT_EQ(m.colour("pci:9:9:9"), pages::ColourRole::gpuAbsent);  // known, not connected
  EXPECT_EQ(m.colour("pci:nowhere"), pages::ColourRole::gpuAbsent);
}

TEST(SplitEditorModel, RowsWithoutAnInventory) {
  LanguageScope ja("ja");
  auto plan = twoGPUPlan();
  // X is copied before the inventory is dropped, so it keeps a name to show, while R is left with
  // nothing but its saved id.
  plan->known.push_back(plan->gpuInventory->devices[1]);
  plan->gpuInventory = std::nullopt;
  const SplitEditorModel m(plan, settingsWith(split({{R, 30}, {X, 18}})), {});
  ASSERT_EQ(rowIds(m), (std::vector<std::string>{R, X}));
  EXPECT_EQ(m.rows()[0].name, R);  // neither connected nor known: by its id
  EXPECT_EQ(m.rows()[0].memory_kind, "未接続");
  EXPECT_EQ(m.rows()[1].name, "RX580");
  for (const auto& chip : m.chips()) EXPECT_EQ(chip.colour, pages::ColourRole::gpuAbsent);
  for (const auto& row : m.rowModels()) EXPECT_EQ(row.colour, pages::ColourRole::gpuAbsent);
}

TEST(SplitEditorModel, RowOrder) {
  auto plan = twoGPUPlan();
  // The first of an id named twice wins, in the split and in the inventory.
  plan->gpuInventory->devices.push_back(gpu(X, "hip", "Second", 1 * GiB));
  auto twice = split({{X, 18}, {R, 30}});
  // This adds a second 18-layer entry for X to the split, which must not become a second row.
  twice.devices.push_back(twice.devices[0]);
  const SplitEditorModel m(plan, settingsWith(twice), {});
  EXPECT_EQ(rowIds(m), (std::vector<std::string>{X, R, M, N}));
  // The entry appended above is called Second and has 1 GiB, so picking it would change both the
  // name and the memory shown for X.
  EXPECT_EQ(m.device(X)->name, "RX580");

  GPUPlacementEditingOrder order;
  // The order names just two rows. They come first as given, M ahead of R even though M has no
  // layers, and the others follow, X from the split before N.
  order.ids = {M, R};
  EXPECT_EQ(rowIds(SplitEditorModel(plan, settingsWith(split({{R, 30}, {X, 18}})), order)),
            (std::vector<std::string>{M, R, X, N}));
}

TEST(SplitEditorModel, FillWritesTheEditingOrder) {
  // On X, 46 blocks and the reserve need 24 GiB against its 16 GiB, so this start leaves the fill
  // something to correct.
  const SplitEditorModel m(twoGPUPlan(), settingsWith(split({{R, 2}, {X, 46}})), {});
  auto expected = split({{R, 2}, {X, 46}});
  // The request's own fill works in place. Running it on an equal request with the model's
  // inventory gives the expected value without fixing layer counts here.
  expected.fill(m.inventory());
  const auto edit = m.fill();
  ASSERT_TRUE(edit && edit->settings);
  EXPECT_EQ(edit->settings->gpuPlacement, expected);
  EXPECT_TRUE(edit->settings->gpuPlacementEdited);

  // With the rows reordered, the filled split follows the row order.
  const auto moved = m.moveRow(X, 0);
  ASSERT_TRUE(moved.settings);
  const SplitEditorModel reordered(twoGPUPlan(), *moved.settings, moved.order);
  EXPECT_EQ(sharesOf(*reordered.request()), (Shares{{X, 46}, {R, 2}}));
  auto refilled = split({{X, 46}, {R, 2}});
  refilled.fill(reordered.inventory());
  // Order matters to a fill because the head is counted on the first GPU, which is now X. The
  // expected split is therefore filled from X first as well.
  EXPECT_EQ(reordered.fill()->settings->gpuPlacement, refilled);
}

TEST(SplitEditorModel, DropsAndMoves) {
  auto plan = twoGPUPlan();
  const auto settings = settingsWith(split({{R, 30}, {X, 18}}));
  const SplitEditorModel m(plan, settings, {});
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::string target;
    // The full row order after the drop; none means the drop must be refused. The dragged GPU
    // takes the target's place and pushes it down: M dropped on X turns R, X, M, N into R, M, X,
    // N.
    std::optional<std::vector<std::string>> rows;
  };
  for (const Case& c : {
           Case{"a GPU onto another", {M}, R, std::vector<std::string>{M, R, X, N}},
           Case{"into the split's middle", {X}, R, std::vector<std::string>{X, R, M, N}},
           Case{"only the first text counts", {M, "junk"}, X, std::vector<std::string>{R, M, X, N}},
           Case{"onto itself", {R}, R, std::nullopt},
           Case{"an unknown id", {"pci:nowhere"}, R, std::nullopt},
           Case{"a network GPU", {N}, R, std::nullopt},
           Case{"onto no row", {M}, "pci:nowhere", std::nullopt},
           Case{"nothing", {}, R, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    const auto edit = m.drop(c.texts, c.target);
    // Presence is settled first, because a drop that was wrongly accepted would leave no expected
    // rows to dereference below.
    ASSERT_EQ(edit.has_value(), c.rows.has_value());
    if (!edit) continue;
    ASSERT_TRUE(edit->settings);  // the split is written back in the new order
    // Both halves of the edit are needed: the settings hold the split in its new order, and the
    // order places rows outside the split, such as M.
    const SplitEditorModel after(plan, *edit->settings, edit->order);
    EXPECT_EQ(rowIds(after), *c.rows);
  }
  // A dragged GPU that is only a saved one (not in the inventory) is refused.
  const SplitEditorModel saved(plan, settingsWith(split({{R, 30}, {"pci:1:2:3", 18}})), {});
  EXPECT_FALSE(saved.drop({"pci:1:2:3"}, R));

  // The first row up and the last down change nothing.
  const auto up = m.moveBy(R, -1);
  // A step past the top still yields an edit, with the placement unchanged, whereas an unknown id
  // yields none.
  ASSERT_TRUE(up && up->settings);
  EXPECT_EQ(rowIds(SplitEditorModel(plan, *up->settings, up->order)), rowIds(m));
  EXPECT_EQ(up->settings->gpuPlacement, settings.gpuPlacement);
  // N can be stepped this way although dragging it is refused above.
  const auto down = m.moveBy(N, 1);
  EXPECT_EQ(rowIds(SplitEditorModel(plan, *down->settings, down->order)), rowIds(m));
  EXPECT_FALSE(m.moveBy("pci:nowhere", 1));

  // Without a split a move changes only the order.
  auto noTotal = twoGPUPlan();
  noTotal->gpuInventory->total_layers = std::nullopt;
  const auto onlyOrder = SplitEditorModel(noTotal, settingsWith(std::nullopt), {}).moveRow(N, 0);
  EXPECT_FALSE(onlyOrder.settings);
  // The order lists all four ids and not just the moved one, so the other rows keep their places
  // relative to each other.
  EXPECT_EQ(onlyOrder.order.ids, (std::vector<std::string>{N, R, X, M}));
}

TEST(SplitEditorModel, EditsNeedASplit) {
  auto noTotal = twoGPUPlan();
  noTotal->gpuInventory->total_layers = std::nullopt;
  const SplitEditorModel m(noTotal, settingsWith(std::nullopt), {});
  EXPECT_FALSE(m.fill());
  EXPECT_FALSE(m.setBoundary(0, 3));
  EXPECT_FALSE(m.assign(R, 3));
  // R and the row at index 1, which is X, are both connected, so it is the missing split that
  // makes these edits refuse.
  EXPECT_FALSE(m.reattach(R, m.rows()[1]));

  const SplitEditorModel s(twoGPUPlan(), settingsWith(split({{R, 30}, {X, 18}})), {});
  // The boundary is the index of the last layer the first GPU keeps. Layer 9, counted from 0,
  // leaves R with 10 layers and X with the other 38 of 48.
  EXPECT_EQ(sharesOf(*s.setBoundary(0, 9)->settings->gpuPlacement), (Shares{{R, 10}, {X, 38}}));
  // X gives up 10 of its 18 layers and R takes them, 30 + 10 = 40, so the total stays 48.
  EXPECT_EQ(sharesOf(*s.assign(X, 8)->settings->gpuPlacement), (Shares{{R, 40}, {X, 8}}));
  // The new GPU takes over the old one's place in the split and its 18 layers.
  EXPECT_EQ(sharesOf(*s.reattach(X, *s.device(M))->settings->gpuPlacement), (Shares{{R, 30}, {M, 18}}));
}

}  // namespace
