// The load-settings form's page models: what each group shows for a plan and
// settings, and what each control writes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language_scope.h"
#include "pages/launch_group_model.h"
#include "pages/max_token_steps.h"
#include "pages/placement_group_model.h"
#include "pages/power_group_model.h"
#include "pages/speculative_section_model.h"
#include "placement/placement_plan.h"
#include "probe_runner.h"

namespace {

using pages::ColourRole;
using pages::LoadSettingsInput;
using pages::LoadSettingsPart;
using pages::PlacementCase;

// A double, so that fractions such as 1.5 * GiB can be written directly.
constexpr double GiB = 1024.0 * 1024 * 1024;

// The last argument is the power limit in watts, which the PowerGroup test reads back as "300 W".
// The Context of 32768 matches an entry in the lists used below, so the slider has a position to
// find.
ModelSettings formSettings(std::int64_t amdLayers, std::int64_t maxTokens = 4096) {
  ModelSettings s(amdLayers, std::nullopt, std::nullopt, maxTokens, 300);
  s.contextTokens = 32768;
  return s;
}

// 48 layers, a whole fit, splits at 20 (too big), 28 (verified) and 31.
PlacementPlan twoWayPlan() {
  PlacementPlan plan;
  // The form divides one layer more than this number: 31 on the eGPU leave 18 for Metal, 49 in
  // all.
  plan.layers = 48;
  // After the layer count and the fit flag come use and limit for the eGPU, then use and limit for
  // Metal.
  plan.fullFit = PlacementPlan::Placement{0, true, 20 * GiB, 30 * GiB, 0, 0};
  // The list is out of order on purpose of the checks: the largest split, 31, is in the middle, so
  // taking the last entry would give 28. It also holds 20, whose placement below says it does not
  // fit.
  plan.fitting = {20, 31, 28};
  plan.validated = {28};
  plan.placements = {{20, false, 12 * GiB, 30 * GiB, 3 * GiB, 20 * GiB},
                     {28, true, 16 * GiB, 30 * GiB, 2 * GiB, 20 * GiB},
                     {31, true, 18 * GiB, 30 * GiB, 1.5 * GiB, 20 * GiB}};
  plan.settings = formSettings(0);
  return plan;
}

// Both the plan and its settings carry the metal flag. Tests that use these settings need the two
// to agree.
PlacementPlan metalPlan() {
  PlacementPlan plan;
  plan.metal = true;
  plan.layers = 32;
  plan.settings = formSettings(0, 8192);
  plan.settings.metal = true;
  return plan;
}

PlacementPlan::ContextOption option(std::int64_t tokens, bool fits) {
  PlacementPlan::ContextOption o;
  o.tokens = tokens;
  o.fits = fits;
  return o;
}

// A null plan stands for a form whose plan has not arrived. The part asked for here is the whole
// form.
LoadSettingsInput input(const PlacementPlan* plan, const ModelSettings& settings,
                        std::optional<std::string> error = std::nullopt, bool profile = false) {
  return {plan, settings, std::move(error), profile, LoadSettingsPart::all};
}

TEST(MaxTokenSteps, CappedListsTable) {
  struct Case {
    std::optional<std::int64_t> cap;
    std::vector<std::int64_t> steps;
  };
  // The list without a cap begins with -1, the choice that the launch group words as the rest of
  // the Context. A cap of zero or less counts as no cap.
  const std::vector<std::int64_t> all{-1, 512, 1024, 2048, 4096, 8192, 16384, 32767};
  // A positive cap removes -1, keeps the fixed steps up to the cap and adds the cap, its half and
  // its quarter, sorted and without duplicates. For 1000 that is 250, 500, 512, 1000. For 3 the
  // quarter rounds down to 0 and is left out, giving 1 and 3.
  const Case cases[] = {
      {std::nullopt, all},
      {0, all},
      {-5, all},
      {1, {1}},
      {3, {1, 3}},
      {1000, {250, 500, 512, 1000}},
      {8192, {512, 1024, 2048, 4096, 8192}},
      {32768, {512, 1024, 2048, 4096, 8192, 16384, 32767, 32768}},
      {100000, {512, 1024, 2048, 4096, 8192, 16384, 25000, 32767, 50000, 100000}},
  };
  // The -99 only labels a failing case that has no cap; it is never passed to the function.
  for (const auto& c : cases) EXPECT_EQ(pages::maxTokenStepsCapped(c.cap), c.steps) << (c.cap ? *c.cap : -99);
}

TEST(MaxTokenSteps, ProbeVerbPrintsTheList) {
  // The probe prints compact JSON with one newline at the end, and the comparison is exact, so an
  // added space would fail it.
  EXPECT_EQ(probe_runner::run({"max-token-steps"}).output, "[-1,512,1024,2048,4096,8192,16384,32767]\n");
  EXPECT_EQ(probe_runner::run({"max-token-steps", "--cap", "1000"}).output, "[250,500,512,1000]\n");
}

TEST(PlacementGroup, CasesWithoutAPlanAndForAMetalPlan) {
  LanguageScope ja("ja");
  const auto settings = formSettings(0);
  // Without a plan the group still has both bars, showing a dash and no fill, and the status line
  // tells that the work is under way.
  auto computing = pages::placementGroup(input(nullptr, settings));
  EXPECT_EQ(computing.kind, PlacementCase::noPlan);
  EXPECT_EQ(computing.header, "GPU 割当");
  EXPECT_EQ(computing.status, "割当を計算中…");
  EXPECT_EQ(computing.statusTint, ColourRole::secondary);
  ASSERT_TRUE(computing.amdBar && computing.metalBar);
  EXPECT_EQ(computing.amdBar->title, "eGPU VRAM");
  EXPECT_EQ(computing.metalBar->title, "Mac（Metal）");
  EXPECT_EQ(computing.amdBar->figures, "—");
  EXPECT_EQ(computing.metalBar->fill, 0);

  // The error text must come through unchanged, angle brackets included. It takes the status line
  // only while there is no plan; the same error beside a plan leaves the status empty.
  auto failed = pages::placementGroup(input(nullptr, settings, "open <b>x</b> failed"));
  EXPECT_EQ(failed.status, "open <b>x</b> failed");
  EXPECT_EQ(failed.statusTint, ColourRole::error);
  const auto plan = twoWayPlan();
  EXPECT_EQ(pages::placementGroup(input(&plan, settings, "open <b>x</b> failed")).status, "");

  const auto metal = metalPlan();
  auto m = pages::placementGroup(input(&metal, metal.settings));
  EXPECT_EQ(m.kind, PlacementCase::metal);
  EXPECT_EQ(m.header, "GPU 割当（Metal）");
  EXPECT_EQ(m.metalLabel, "Metal・テキストと画像入力");
  EXPECT_EQ(m.mmproj, "mmproj —");
  EXPECT_EQ(m.metalCaption, "eGPUとは独立したllama-server。画像のトークンもContextを使います。");
  // A Metal plan has nothing to divide, so the members of the two-way editor stay empty.
  EXPECT_FALSE(m.amdBar || m.layerRow || m.metalLevelShown || m.verdict);

  LanguageScope en("en");
  auto english = pages::placementGroup(input(nullptr, settings));
  EXPECT_EQ(english.header, "GPU assignment");
  EXPECT_EQ(english.status, "Computing the assignment…");
  EXPECT_EQ(english.amdBar->title, "eGPU VRAM");
  EXPECT_EQ(english.metalBar->title, "Mac (Metal)");
}

TEST(PlacementGroup, TwoWaySplitPickerRowAndNotes) {
  LanguageScope ja("ja");
  auto plan = twoWayPlan();
  const auto whole = formSettings(0);
  // With the whole model on the eGPU the layer row is still filled but disabled. It previews the
  // largest fitting split, 31 and 18, rather than the stored 0.
  auto g = pages::placementGroup(input(&plan, whole));
  EXPECT_EQ(g.kind, PlacementCase::twoWay);
  EXPECT_EQ(g.placement, 0);
  EXPECT_TRUE(g.placementEnabled);
  ASSERT_TRUE(g.layerRow);
  EXPECT_FALSE(g.layerRowEnabled);
  EXPECT_EQ(g.layerRow->amdHeader, "eGPU 31 層");
  EXPECT_EQ(g.layerRow->metalHeader, "Metal 18 層");
  EXPECT_FALSE(g.noWholeFit);
  EXPECT_EQ(g.amdBar->figures, "20.0 GiB / 30.0 GiB");
  // The picker has two positions: 1 stands for a split and yields the largest fitting count, 0
  // stands for the whole model and yields 0 layers.
  EXPECT_EQ(pages::placementLayers(plan, 1), 31);
  EXPECT_EQ(pages::placementLayers(plan, 0), 0);

  // No whole fit: the picker is off, the note shows, both bars read "—".
  auto noWhole = plan;
  noWhole.fullFit.reset();
  // The settings still ask for 0 layers. The plan no longer has figures for that, which is why
  // neither bar can show any.
  g = pages::placementGroup(input(&noWhole, whole));
  EXPECT_FALSE(g.placementEnabled);
  EXPECT_EQ(g.noWholeFit, "このモデルは eGPU に全体では載りません。");
  EXPECT_EQ(g.amdBar->figures, "—");
  EXPECT_EQ(g.metalBar->figures, "—");

  // No splits: the placeholder and its caption, with the error as tooltip.
  auto noSplit = plan;
  noSplit.placements.clear();
  noSplit.fitting.clear();
  noSplit.splitError = "x: KV size unknown";
  g = pages::placementGroup(input(&noSplit, whole));
  EXPECT_FALSE(g.layerRow);
  EXPECT_FALSE(g.placementEnabled);
  EXPECT_EQ(g.placeholderCaption,
            "このモデルは Metal "
            "との分割ができません（KV容量を層ごとに計算できない構造です。例：MTP層を含むモデル）");
  EXPECT_EQ(g.placeholderTooltip, "x: KV size unknown");
  // With no fitting split to offer, position 1 falls back to 1 layer. A result of 0 would mean the
  // whole model and undo the choice.
  EXPECT_EQ(pages::placementLayers(noSplit, 1), 1);
  // The long caption belongs to the unknown KV size. Another error gets the short one.
  noSplit.splitError = "other";
  EXPECT_EQ(pages::placementGroup(input(&noSplit, whole)).placeholderCaption,
            "このモデルは Metal との分割ができません");
}

TEST(PlacementGroup, MetalLevelsAndInventoryChooseTheEditor) {
  LanguageScope ja("ja");
  auto plan = twoWayPlan();
  struct Case {
    std::vector<std::string> levels;
    std::string level;
    bool shown;
    std::vector<std::string> options;
    int current;
    bool caption;
  };
  // One level leaves nothing to pick, so the picker is hidden. A second level the form does not
  // know, x, makes the picker appear but gets no option of its own. The -1 of the first case is a
  // filler that is not compared.
  const Case cases[] = {
      {{"high"}, "high", false, {}, -1, false},
      {{"high", "x"}, "high", true, {"高（既定）"}, 0, false},
      {{"high", "low"}, "low", true, {"高（既定）", "低（ネットワークの GPU ノードを使う）"}, 1, true},
  };
  for (const auto& c : cases) {
    auto s = formSettings(0);
    s.metalLevels = c.levels;
    s.metalLevel = c.level;
    const auto g = pages::placementGroup(input(&plan, s));
    EXPECT_EQ(g.metalLevelShown, c.shown) << c.level;
    EXPECT_EQ(g.metalLevelOptions, c.options);
    if (c.shown) {
      EXPECT_EQ(g.metalLevel, c.current);
    }
    EXPECT_EQ(g.metalLevelCaption.has_value(), c.caption);
  }
  auto low = formSettings(0);
  low.metalLevels = {"high", "low"};
  EXPECT_EQ(pages::choosingMetalLevel(low, "low").metalLevel, "low");

  // The multi-GPU editor needs an inventory with a device, a known layer total and no error. The
  // steps below change one condition at a time on the same plan, so their order matters: busy,
  // then cleared, then without a total.
  GPUInventory inventory;
  GPUDevice device;
  device.device_id = "pci:1";
  inventory.devices = {device};
  inventory.total_layers = 49;
  inventory.error = "busy";
  plan.gpuInventory = inventory;
  EXPECT_EQ(pages::placementGroup(input(&plan, formSettings(0))).kind, PlacementCase::twoWay);
  plan.gpuInventory->error.reset();
  EXPECT_EQ(pages::placementGroup(input(&plan, formSettings(0))).kind, PlacementCase::multiGPU);
  plan.gpuInventory->total_layers.reset();
  EXPECT_EQ(pages::placementGroup(input(&plan, formSettings(0))).kind, PlacementCase::twoWay);
}

TEST(PlacementGroup, LayerRowCellsColoursAndTooltips) {
  LanguageScope ja("ja");
  const auto plan = twoWayPlan();
  // Of 49 external cells the first count, 20, is marked and 29 remain for Metal. The fit cells
  // number only 48, since they cover splits from 1 to 48 and not the whole model.
  const auto row = pages::layerSplit(plan, 20);
  EXPECT_EQ(row.amdHeader, "eGPU 20 層");
  EXPECT_EQ(row.metalHeader, "Metal 29 層");
  ASSERT_EQ(row.externalCells.size(), 49u);
  EXPECT_EQ(std::count(row.externalCells.begin(), row.externalCells.end(), true), 20);
  ASSERT_EQ(row.fits.size(), 48u);
  struct Case {
    std::int64_t n;
    ColourRole tint;
    double opacity;
    std::string tooltip;
  };
  // The placement's own fit flag wins over the fitting list, so 20 is an error. For 21 the plan
  // has no placement: it is an error too, and its tooltip ends after the count. Both 28 and 31
  // fit, but only 28 is validated and gets full opacity.
  const Case cases[] = {
      {20, ColourRole::error, 0.55, "20 層: eGPU 12.0 GiB・Metal 3.0 GiB（収まらない）"},
      {21, ColourRole::error, 0.55, "21 層: "},
      {28, ColourRole::ready, 1.0, "28 層: eGPU 16.0 GiB・Metal 2.0 GiB"},
      {31, ColourRole::unverified, 0.7, "31 層: eGPU 18.0 GiB・Metal 1.5 GiB"},
  };
  for (const auto& c : cases) {
    // Cells start at a split of 1, so split n sits at index n - 1.
    const auto& cell = row.fits[std::size_t(c.n - 1)];
    EXPECT_EQ(cell.n, c.n);
    EXPECT_EQ(cell.tint, c.tint) << c.n;
    EXPECT_EQ(cell.opacity, c.opacity) << c.n;
    EXPECT_EQ(cell.tooltip, c.tooltip);
    EXPECT_EQ(cell.current, c.n == 20);
  }
  ASSERT_EQ(row.legend.size(), 3u);
  EXPECT_EQ(row.legend[0].text, "検証済み");
  EXPECT_EQ(row.legend[1].text, "収まる（未検証）");
  EXPECT_EQ(row.legend[2].text, "収まらない");
  {
    LanguageScope en("en");
    EXPECT_EQ(pages::layerSplit(plan, 20).fits[19].tooltip,
              "20 layers: eGPU 12.0 GiB · Metal 3.0 GiB (does not fit)");
  }

  auto one = plan;
  // The smallest model that can be divided: one layer gives two cells, a slider from 1 to 2 and a
  // single fit cell. At zero layers the strips disappear and only the legend remains.
  one.layers = 1;
  const auto small = pages::layerSplit(one, 1);
  EXPECT_EQ(small.sliderMin, 1);
  EXPECT_EQ(small.sliderMax, 2);
  EXPECT_EQ(small.externalCells.size(), 2u);
  EXPECT_EQ(small.fits.size(), 1u);
  one.layers = 0;
  const auto none = pages::layerSplit(one, 1);
  EXPECT_FALSE(none.strips);
  EXPECT_TRUE(none.externalCells.empty() && none.fits.empty());
  EXPECT_EQ(none.legend.size(), 3u);
}

TEST(PlacementGroup, VerdictsTable) {
  LanguageScope ja("ja");
  auto plan = twoWayPlan();
  // A split of 30 fits but is not validated. The copy below is taken after its placement is added,
  // so the two plans differ only in the validated list.
  plan.fitting = {20, 30, 31, 28};
  plan.placements.push_back({30, true, 17 * GiB, 30 * GiB, 2 * GiB, 20 * GiB});
  auto validatedPlan = plan;
  validatedPlan.validated = {28, 30};
  // A split that fits and is validated can still be refused, here for its speculative mode.
  auto speculating = formSettings(30);
  speculating.speculativeMode = SpeculativeMode::metalDflash2;
  struct Case {
    const char* what;
    const PlacementPlan* plan;
    ModelSettings settings;
    std::optional<std::string> verdict;
    ColourRole tint;
  };
  // The first rows without a verdict carry a tint that the loop does not compare. A split of 33 is
  // not in the fitting list and is refused, while the whole model needs no validation entry to
  // stay without a remark.
  const Case cases[] = {
      {"unverified", &plan, formSettings(30), "未検証の割当：load 時の容量・GET_ROWS 検査は有効です",
       ColourRole::warning},
      {"verified", &validatedPlan, formSettings(30), std::nullopt, ColourRole::error},
      {"whole", &plan, formSettings(0), std::nullopt, ColourRole::error},
      {"refused", &plan, formSettings(33), "この設定は収まりません", ColourRole::error},
      {"speculation", &validatedPlan, speculating, "候補生成の実行条件を満たしません", ColourRole::error},
  };
  for (const auto& c : cases) {
    const auto g = pages::placementGroup(input(c.plan, c.settings));
    EXPECT_EQ(g.verdict, c.verdict) << c.what;
    if (c.verdict) {
      EXPECT_EQ(g.verdictTint, c.tint) << c.what;
    }
  }
}

TEST(LaunchGroup, ContextValueListAndPosition) {
  LanguageScope ja("ja");
  struct Text {
    std::int64_t tokens;
    const char* shown;
  };
  // Whole multiples of 1024 are counted by rounding down, so 1536 reads 1K. Below 1024 the exact
  // number is shown.
  for (const auto& t : {Text{32768, "32K token"}, Text{1536, "1K token"}, Text{1023, "1023 token"}})
    EXPECT_EQ(pages::contextValueText(t.tokens), t.shown);

  const auto settings = formSettings(0);
  // With no plan there are no Context choices, yet the top of the slider is 1, which keeps its
  // range from being empty. The output list is the one without a cap.
  auto noPlan = pages::launchGroup(input(nullptr, settings));
  EXPECT_FALSE(noPlan.sectionEnabled);
  EXPECT_FALSE(noPlan.contextEnabled);
  EXPECT_EQ(noPlan.contextTop, 1);
  EXPECT_EQ(noPlan.contextTint, ColourRole::error);
  EXPECT_EQ(noPlan.outputs, pages::maxTokenSteps);
  // No plan, no limit to state: never "Up to 0K".
  EXPECT_EQ(noPlan.contextHelp, "長いほどKVが増えます。容量の見積りと実機検証は別です。");

  auto plan = twoWayPlan();
  plan.contextLimit = 131072;
  plan.contexts = {option(16384, true), option(32768, true), option(65536, false)};
  // For a Context that does not fit, this holds an eGPU layer count of 24. The note is tried on
  // both sides of it, at 20 and at 25.
  plan.contexts[2].metalFitAMDLayers = 24;
  auto g = pages::launchGroup(input(&plan, settings));
  EXPECT_EQ(g.contexts, (std::vector<std::int64_t>{16384, 32768, 65536}));
  // Positions are indexes into the list: 32768 is second of three, so it is at 1 and the top is 2.
  EXPECT_EQ(g.contextPosition, 1);
  EXPECT_EQ(g.contextTop, 2);
  EXPECT_TRUE(g.contextEnabled);
  EXPECT_EQ(g.contextHelp,
            "最大 128K（モデルの学習長）。長いほどKVが増えます。容量の見積りと実機検証は別です。");
  // A Context not on the list rests at 0; moving there writes the choice.
  auto unlisted = settings;
  unlisted.contextTokens = 50000;
  EXPECT_EQ(pages::launchGroup(input(&plan, unlisted)).contextPosition, 0);
  EXPECT_EQ(pages::choosingContextPosition(plan, unlisted, 0).contextTokens, 16384);
  // Position 3 is one past the end, and the settings come back unchanged instead of the index
  // being used.
  EXPECT_EQ(pages::choosingContextPosition(plan, unlisted, 3), unlisted);

  // The split note: 29 layers go to Metal for 20 on the eGPU.
  auto tooBig = formSettings(20);
  tooBig.contextTokens = 65536;
  // The number in the note is what the eGPU does not take: 49 - 20 = 29.
  EXPECT_EQ(pages::launchGroup(input(&plan, tooBig)).metalLayersNote,
            "この Context は eGPU に収まらないため、29 層を Metal に置きます。");
  tooBig.amdLayers = 25;
  EXPECT_FALSE(pages::launchGroup(input(&plan, tooBig)).metalLayersNote);

  LanguageScope en("en");
  EXPECT_EQ(
      pages::launchGroup(input(&plan, settings)).contextHelp,
      "Up to 128K (the model's training length). A longer Context needs more KV. The size estimate is not a "
      "test on the machine.");
  EXPECT_EQ(pages::launchGroup(input(&plan, settings)).contextValue, "32K token");
}

TEST(LaunchGroup, OutputLimitListsPositionsAndTexts) {
  LanguageScope ja("ja");
  const auto metal = metalPlan();
  auto g = pages::launchGroup(input(&metal, metal.settings));
  // The saved limit of 8192 is not in this list. The slider therefore rests at 0 while the text
  // still tells the saved value, so position and text can differ.
  EXPECT_EQ(g.outputs, (std::vector<std::int64_t>{512, 1024, 2048, 4096}));
  EXPECT_EQ(g.outputPosition, 0);
  EXPECT_EQ(g.outputValue, "8192 token");
  EXPECT_EQ(g.contextHelp, "実機確認した8Kを使用。画像・履歴・出力がこの容量を共有します。");
  // Position 2 picks the third entry, 2048. Position 4 is past the last entry and changes nothing.
  EXPECT_EQ(pages::choosingOutputPosition(g, metal.settings, 2).defaultMaxTokens, 2048);
  EXPECT_EQ(pages::choosingOutputPosition(g, metal.settings, 4), metal.settings);

  auto plan = twoWayPlan();
  plan.limits = PlacementPlan::Limits{1, 1};
  // The smallest limit leaves one choice, so the list is never empty for it.
  EXPECT_EQ(pages::launchGroup(input(&plan, formSettings(0))).outputs, std::vector<std::int64_t>{1});
  plan.limits = PlacementPlan::Limits{16384, 16384};
  // A saved -1 is kept and worded even though the capped list no longer offers it. The slider
  // rests at the first real step, which must not be -1.
  const auto remaining = formSettings(0, -1);
  g = pages::launchGroup(input(&plan, remaining));
  EXPECT_EQ(g.outputValue, "残りコンテキストまで");
  EXPECT_EQ(g.outputPosition, 0);
  EXPECT_NE(g.outputs.front(), -1);

  // An explicit placement: no note or summary, the second help, output off.
  auto explicitSettings = formSettings(0);
  // An empty assignment list is enough: having a placement request at all switches the group to
  // its explicit form.
  explicitSettings.gpuPlacement = GPUPlacementRequest(49, {});
  g = pages::launchGroup(input(&plan, explicitSettings));
  EXPECT_FALSE(g.metalLayersNote || g.memorySummary);
  EXPECT_EQ(g.contextHelp,
            "小さいContextほどKVが減ります。必要なContextが収まらない場合はMetal・他GPUへの分割を選べます。未"
            "対応の組み合わせは保存のみです。");
  EXPECT_FALSE(g.outputEnabled);
  EXPECT_FALSE(g.speculativeEnabled);
}

TEST(LaunchGroup, SmallerContextLinkInTheLanguageShown) {
  LanguageScope en("en");
  struct Case {
    std::int64_t smaller;
    const char* text;
  };
  // These texts follow the same rule as the Context value, whole K from 1024 up and plain tokens
  // below: 24576 / 1024 = 24. Choosing the smaller Context must leave the split at 20.
  for (const auto& c :
       {Case{24576, "Reduce to 24K"}, Case{900, "Reduce to 900 tokens"}, Case{1024, "Reduce to 1K"}}) {
    EXPECT_EQ(pages::smallerContextText(c.smaller), c.text);
    const auto s = formSettings(20);
    const auto chosen = pages::choosingContextTokens(s, c.smaller);
    EXPECT_EQ(chosen.contextTokens, c.smaller);
    EXPECT_EQ(chosen.amdLayers, 20);
  }
}

TEST(SpeculativeSection, OptionsAndCaptionsTable) {
  LanguageScope ja("ja");
  auto s = formSettings(0);
  s.draftDevice = DraftDevice::automatic;
  // A null capability means the check has not finished, so the modes are off and both captions say
  // so.
  auto none = pages::speculativeSection(nullptr, s);
  EXPECT_FALSE(none.modeEnabled);
  EXPECT_EQ(none.automaticCaption, "実行条件を確認中…");
  EXPECT_EQ(none.reasonCaption, "実行条件を確認中…");

  // An empty object is a finished check that found nothing. The picker is then enabled as a whole,
  // while DFlash2 and MTP are each disabled with a reason.
  const auto plain = SpeculativeCapability::make(nlohmann::json::object());
  auto g = pages::speculativeSection(&plain, s);
  EXPECT_TRUE(g.modeEnabled);
  ASSERT_EQ(g.modes.size(), 3u);
  EXPECT_EQ(g.modes[1], (pages::SpeculativeOption{"DFlash2", false}));
  EXPECT_EQ(g.modes[2], (pages::SpeculativeOption{"MTP + S2", false}));
  EXPECT_EQ(g.automaticCaption, "自動では Metal を使用します。AMD の通常ロード経路は検証待ちです");
  EXPECT_EQ(g.reasonCaption, "Metal DFlash2 の容量・実行条件を確認できません");
  EXPECT_TRUE(g.deviceEnabled);

  const auto amd = pages::choosingDraftDevice(s, DraftDevice::amd);
  EXPECT_EQ(amd.draftDevice, DraftDevice::amd);
  // The capability is the same as before; only the chosen draft device changes the reason.
  EXPECT_EQ(pages::speculativeSection(&plain, amd).reasonCaption, "AMD draft の通常ロード経路は未検証です");
  auto metal = s;
  metal.metal = true;
  EXPECT_FALSE(pages::speculativeSection(&plain, metal).deviceEnabled);

  auto extra = plain;
  // Twice the budget is asked for. The figures tell the true 2.0 of 1.0 GiB in the error colour,
  // but the fill stops at 1.0. The bar belongs to drafts on Metal and is absent once AMD is
  // chosen.
  extra.metalExtraBytes = 2 * GiB;
  extra.metalBudgetBytes = 1 * GiB;
  g = pages::speculativeSection(&extra, s);
  ASSERT_TRUE(g.extraBar);
  EXPECT_EQ(g.extraBar->title, "Metal 追加容量");
  EXPECT_EQ(g.extraBar->figures, "2.0 GiB / 1.0 GiB");
  EXPECT_EQ(g.extraBar->figuresTint, ColourRole::error);
  EXPECT_EQ(g.extraBar->fill, 1.0);
  EXPECT_FALSE(pages::speculativeSection(&extra, amd).extraBar);

  auto mtp = plain;
  mtp.glmMtp = true;
  auto withProfile = pages::choosingMode(s, SpeculativeMode::glmMtp);
  // The mode is available by capability and stays enabled in the list; the saved HTTP profile is
  // what the reason caption names.
  withProfile.httpProfileJSON = "{\"version\": 1}";
  g = pages::speculativeSection(&mtp, withProfile);
  EXPECT_TRUE(g.modes[2].enabled);
  EXPECT_EQ(g.reasonCaption, "MTP は native HTTP では動かないため、HTTP profile を外したときだけ選べます");
  EXPECT_EQ(g.notes, std::vector<std::string>{
                         "MTP を使うときは native HTTP ではなく resident 経路の HTTP で動きます。"});
}

TEST(PowerGroup, ContentsSliderAndProfileTable) {
  LanguageScope ja("ja");
  auto s = formSettings(0);
  // Before the plan arrives the power row is already shown with the saved value, but it cannot be
  // moved.
  auto g = pages::powerGroup(input(nullptr, s));
  EXPECT_TRUE(g.powerShown);
  EXPECT_FALSE(g.powerEnabled);
  EXPECT_EQ(g.header, "GPU");
  EXPECT_EQ(g.rowLabel, "電力上限");
  EXPECT_EQ(g.rowValue, "300 W");
  // Position p stands for 10 + 10 * p watts, so 300 W is at 29 and 180 W at 17.
  EXPECT_EQ(g.sliderPosition, 29);

  const auto plan = twoWayPlan();
  auto stored = formSettings(0);
  stored.setPowerW(155);
  // Cleared after the value is set, so that the check further down can see the slider itself mark
  // the power as chosen.
  stored.powerWSet = false;
  g = pages::powerGroup(input(&plan, stored));
  EXPECT_TRUE(g.powerEnabled);
  // The text keeps the exact 155 W although it lies midway between positions 14 and 15, and the
  // slider takes the upper one. Merely showing it does not round the setting.
  EXPECT_EQ(g.rowValue, "155 W");
  EXPECT_EQ(g.sliderPosition, 15);  // 160 W, the nearest position
  const auto moved = pages::choosingPowerPosition(stored, 17);
  EXPECT_EQ(moved.powerW(), 180);
  EXPECT_TRUE(moved.powerWSet);
  // Position 40 would be 410 W and is held at 300.
  EXPECT_EQ(pages::choosingPowerPosition(stored, 40).powerW(), 300);

  const auto metal = metalPlan();
  // A Metal plan hides the power row. The profile part depends on the flag passed last, as the
  // final check shows: without it even a saved profile is not shown.
  g = pages::powerGroup(input(&metal, metal.settings, std::nullopt, true));
  EXPECT_FALSE(g.powerShown);
  ASSERT_TRUE(g.profile);
  EXPECT_EQ(g.profile->header, "会話・API設定（モデルごと）");
  EXPECT_EQ(g.profile->disclosure, "引数・テンプレート・互換性");

  auto profile = metal.settings;
  profile.httpProfileJSON = "{\"version\":2}";
  // The error and the version warning are independent, and this profile triggers both.
  profile.httpProfileBindingMatches = false;
  g = pages::powerGroup(input(&metal, profile, std::nullopt, true));
  EXPECT_EQ(g.profile->error, "version: 1 と generation・chat・compatibility の定義を指定してください。");
  EXPECT_EQ(g.profile->versionWarning,
            "モデル・llama・zuNORの版が変わりました。設定を確認して保存すると、現在の版用として記録します。以"
            "前の版の設定も残ります。");
  // The version is compared as a number, so 1.0 counts as 1.
  profile.httpProfileJSON = "{\"version\":1.0}";
  EXPECT_FALSE(pages::powerGroup(input(&metal, profile, std::nullopt, true)).profile->error);
  EXPECT_FALSE(pages::powerGroup(input(&metal, profile, std::nullopt, false)).profile);
}

}  // namespace

namespace {

TEST(InitialDraft, ProbeInitialOfSavedSettingsTable) {
  // Only the members, without braces: the loop joins them with each case's own and adds the
  // braces, so no case may repeat a key from here.
  const std::string base =
      R"("split":false,"model":"m","layers":48,"contexts":[{"tokens":32768,"fits":true}])";
  struct Case {
    const char* what;
    std::string extra;
    std::int64_t amdLayers;
    std::int64_t contextTokens;
  };
  const std::string saved0 =
      R"("settings":{"default_max_tokens":4096,"amd_layers":0,"context_tokens":32768})";
  const std::string whole = R"("whole":{"fits":true,"amd_bytes":1})";
  // A saved split of 7 is kept even with no fitting list. A saved 0 stays when the whole model
  // fits; otherwise the largest fitting count replaces it, 31 from the unsorted list, or 0 when
  // the list is empty. A shared Context in the policy, 65536, goes before the saved 32768.
  const Case cases[] = {
      {"kept layers", R"("settings":{"default_max_tokens":4096,"amd_layers":7})", 7, 32768},
      {"whole fits", saved0 + "," + whole, 0, 32768},
      {"largest fitting", saved0 + R"(,"fitting":[20,31,28])", 31, 32768},
      {"nothing fits", saved0 + R"(,"fitting":[])", 0, 32768},
      {"policy", saved0 + "," + whole + R"(,"context_policy":{"shared_context_tokens":65536,"entries":[]})",
       0, 65536},
  };
  for (const auto& c : cases) {
    const auto run = probe_runner::run({"plan-op", "{" + base + "," + c.extra + "}", "initial", "saved"});
    // Parsing without exceptions turns bad output into a value that is not an object, so the
    // assertion below fails with the printed output instead of the test ending in a throw.
    const auto out = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(out.is_object() && out.contains("result")) << c.what << ": " << run.output;
    EXPECT_EQ(out["result"]["amdLayers"], c.amdLayers) << c.what;
    EXPECT_EQ(out["result"]["contextTokens"], c.contextTokens) << c.what;
  }
}

}  // namespace
