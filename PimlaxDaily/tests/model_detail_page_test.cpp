/*
 * Checks the functions that turn a row, a plan, a draft and a status into what the model detail
 * page shows, from the state line and the calibration section to the API row and the settings
 * form. They are called directly with plain values, mostly from tables, and their results compared
 * whole or field by field. Plans come from JSON fixtures, which some tests alter after loading,
 * and rows from rowOf(). Tests that compare Japanese wording hold a LanguageScope to their end,
 * because the texts are looked up in the current language.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "l10n/localized.h"
#include "language_scope.h"
#include "pages/model_detail.h"
#include "plan_fixtures.h"

namespace {

// Three flags in a row are easy to swap: the order is registered, added, supported. Without a
// source the row has no folder, which is a separate case from an empty folder name.
ModelRow rowOf(bool registered, bool added, bool supported,
               std::optional<std::string> source = std::nullopt) {
  ModelRow row;
  row.id = "m";
  row.registered = registered;
  row.added = added;
  row.supported = supported;
  row.source = std::move(source);
  return row;
}

// A missing row gives an empty line even while running is true. After that running wins over
// everything, loading wins over registered, and an unsupported model is reported as such even when
// its folder is known.
TEST(ModelDetailPage, StateLineFirstRuleThatApplies) {
  LanguageScope ja("ja");
  struct Case {
    const char* name;
    std::optional<ModelRow> row;
    bool running;
    bool loading;
    // The flag after the text is true only for the running line.
    pages::StateLine line;
  };
  const Case cases[] = {
      {"running wins", rowOf(false, false, false), true, true, {"稼働中", true}},
      {"loading", rowOf(true, true, true), false, true, {"読み込み中", false}},
      {"registered and added", rowOf(true, true, true), false, false, {"登録済み・未検証", false}},
      {"registered", rowOf(true, false, true), false, false, {"登録済み", false}},
      {"unregistered with its folder",
       rowOf(false, false, true, "FolderA"),
       false,
       false,
       {"未登録（FolderA）", false}},
      // No empty brackets: what registering gives in their place.
      {"unregistered without a folder",
       rowOf(false, false, true),
       false,
       false,
       {"未登録（登録すると Load できます）", false}},
      {"unregistered with an empty folder name",
       rowOf(false, false, true, ""),
       false,
       false,
       {"未登録（登録すると Load できます）", false}},
      {"unsupported",
       rowOf(false, false, false, "FolderA"),
       false,
       false,
       {"このアーキテクチャは非対応です", false}},
      {"row gone from the list", std::nullopt, true, false, {"", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::modelStateLine(c.row, c.running, c.loading), c.line) << c.name;
}

TEST(ModelDetailPage, ProgressCaptionAndLoadProgress) {
  LanguageScope ja("ja");
  // Once the model is loaded the caption says so, even with an action's text at hand; that text is
  // used only before, and "未ロード" when there is none.
  EXPECT_EQ(pages::progressCaption(true, std::string("保存")), "ロード済み");
  EXPECT_EQ(pages::progressCaption(false, std::string("「m」を Load")), "「m」を Load");
  EXPECT_EQ(pages::progressCaption(false, std::nullopt), "未ロード");

  DailyStatus status;
  EXPECT_FALSE(pages::showsLoadProgress(status, true)) << "no load in the status";
  // A default value is enough: what counts is that a load is present, not how far it has come.
  status.load = LoadProgress{};
  EXPECT_TRUE(pages::showsLoadProgress(status, true));
  EXPECT_FALSE(pages::showsLoadProgress(status, false)) << "another model is loading";
  EXPECT_FALSE(pages::showsLoadProgress(std::nullopt, true));
}

// The section needs a registered row and a plan that is either configuration-only or can split
// with no explicit placement in the draft. Adopting is blocked by busy; measuring is blocked by a
// start that is not possible or is refused, and by a configuration-only plan.
TEST(ModelDetailPage, CalibrationSectionRule) {
  const auto split = plan_fixtures::load("split.json");
  // The cases that show the section for this plan rest on this, so the test stops here if the
  // fixture changes.
  ASSERT_TRUE(split.canSplit());
  const auto whole = plan_fixtures::load("whole.json");
  const auto configOnly = plan_fixtures::load("config_only.json");
  auto placed = ModelSettings::initial(split);
  // An explicit placement, 30 on one GPU and 19 on the other. It hides the section for the split
  // plan but not for the configuration-only one.
  placed.gpuPlacement = plan_fixtures::split({{plan_fixtures::R, 30}, {plan_fixtures::M, 19}}, split);
  const auto registered = rowOf(true, false, true);
  struct Case {
    const char* name;
    std::optional<ModelRow> row;
    std::optional<PlacementPlan> plan;
    std::optional<ModelSettings> draft;
    bool busy;
    bool canStart;
    std::optional<std::string> startRefusal;
    // In the order shown, canAdopt, canMeasure: {true, false, true} is a visible section that can
    // measure but not adopt.
    pages::CalibrationRule rule;
  };
  const Case cases[] = {
      {"split plan, no draft",
       registered,
       split,
       std::nullopt,
       false,
       true,
       std::nullopt,
       {true, true, true}},
      {"split plan, draft without placement",
       registered,
       split,
       ModelSettings::initial(split),
       true,
       true,
       std::nullopt,
       {true, false, true}},
      {"explicit placement hides it",
       registered,
       split,
       placed,
       false,
       true,
       std::nullopt,
       {false, true, true}},
      {"configuration-only shows it whatever the draft, never measures",
       registered,
       configOnly,
       placed,
       false,
       true,
       std::nullopt,
       {true, true, false}},
      {"a plan that cannot split",
       registered,
       whole,
       std::nullopt,
       false,
       true,
       std::nullopt,
       {false, true, true}},
      {"unregistered", rowOf(false, false, true), split, std::nullopt, false, true, std::nullopt, {}},
      {"no plan", registered, std::nullopt, std::nullopt, false, true, std::nullopt, {}},
      {"cannot start", registered, split, std::nullopt, false, false, std::nullopt, {true, true, false}},
      {"start refused",
       registered,
       split,
       std::nullopt,
       false,
       true,
       std::string("予約中"),
       {true, true, false}},
  };
  for (const auto& c : cases) {
    const auto rule = pages::calibrationRule(c.row, c.plan, c.draft, c.busy, c.canStart, c.startRefusal);
    EXPECT_EQ(rule.shown, c.rule.shown) << c.name;
    // Both {false, true, true} and {} therefore mean just "hidden" in the table.
    if (!c.rule.shown) continue;  // the inputs of a hidden section do not matter
    EXPECT_EQ(rule.canAdopt, c.rule.canAdopt) << c.name;
    EXPECT_EQ(rule.canMeasure, c.rule.canMeasure) << c.name;
  }
}

// One engine leaves nothing to choose, so there is no section. Otherwise "auto" comes first and
// names without a known label are dropped: {"vllm", "other"} still gives a section, with auto and
// vLLM. The note follows the saved engine, not the available ones: it is off for "auto" even where
// vLLM could be used.
TEST(ModelDetailPage, EngineSection) {
  const auto of = [](std::vector<std::string> available, std::string saved) {
    return std::optional<ModelEngines>(ModelEngines{std::move(available), std::move(saved)});
  };
  EXPECT_EQ(pages::engineSection(std::nullopt), std::nullopt);
  EXPECT_EQ(pages::engineSection(of({"llama"}, "auto")), std::nullopt);
  const auto both = pages::engineSection(of({"llama", "vllm"}, "vllm"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->options,
            (std::vector<pages::EngineOption>{{"auto", "auto"}, {"llama.cpp", "llama"}, {"vLLM", "vllm"}}));
  EXPECT_EQ(both->saved, "vllm");
  EXPECT_TRUE(both->vllmNote);
  const auto unknown = pages::engineSection(of({"vllm", "other"}, "auto"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->options, (std::vector<pages::EngineOption>{{"auto", "auto"}, {"vLLM", "vllm"}}));
  EXPECT_FALSE(unknown->vllmNote);
}

TEST(ModelDetailPage, AgentConnection) {
  LanguageScope ja("ja");
  auto metal = plan_fixtures::load("metal.json");
  metal.metal = true;
  metal.mmproj = "proj.gguf";
  const auto image = pages::metalAgentLines(metal);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->advice, "Context 8192 / Max output 1024 推奨。画像・履歴も含むため余裕を残してください。");
  EXPECT_EQ(image->harness, "Harness: input: [text, image] · OpenAI Chat Completions");
  // Only the projector file is removed, so the lost "image" in the next line can have no other
  // cause.
  metal.mmproj.reset();
  EXPECT_EQ(pages::metalAgentLines(metal)->harness, "Harness: input: [text] · OpenAI Chat Completions");
  EXPECT_EQ(pages::metalAgentLines(plan_fixtures::load("whole.json")), std::nullopt);
  EXPECT_EQ(pages::metalAgentLines(std::nullopt), std::nullopt);

  // A recommendation belongs to one model. Asking for "n" must give nothing, or the page would
  // show another model's numbers.
  const AgentSettingsRecommendation mine{"m", 32768, 4096};
  EXPECT_EQ(pages::agentRecommendationFor("m", mine), mine);
  EXPECT_EQ(pages::agentRecommendationFor("n", mine), std::nullopt);
  EXPECT_EQ(pages::agentRecommendationFor("m", std::nullopt), std::nullopt);
}

// Three of five sections stay, in the order of the status. The result is empty when the model is
// not running, when the plan is for the Mac GPU or when there is no status; a missing plan hides
// nothing.
TEST(ModelDetailPage, RunningSectionsKeepThreeTitlesInStatusOrder) {
  LanguageScope ja("ja");
  DailyStatus status;
  status.sections = {
      {"GPU", {}}, {"セッション", {}}, {"モデル", {}}, {"直近のリクエスト", {}}, {"その他", {}}};
  const auto whole = plan_fixtures::load("whole.json");
  auto metal = whole;
  metal.metal = true;
  const auto titles = [](const std::vector<DailyStatus::Section>& sections) {
    std::vector<std::string> out;
    for (const auto& s : sections) out.push_back(s.title);
    return out;
  };
  EXPECT_EQ(titles(pages::runningSections(status, true, whole)),
            (std::vector<std::string>{"セッション", "モデル", "直近のリクエスト"}));
  EXPECT_EQ(titles(pages::runningSections(status, true, std::nullopt)).size(), 3u);
  EXPECT_TRUE(pages::runningSections(status, false, whole).empty());
  EXPECT_TRUE(pages::runningSections(status, true, metal).empty());
  EXPECT_TRUE(pages::runningSections(std::nullopt, true, whole).empty());
}

TEST(ModelDetailPage, RunningSectionsCompareWithTheLookedUpTitles) {
  LanguageScope en("en");
  DailyStatus status;
  // The same title twice, once as the Japanese key and once looked up in English. Only the second
  // may stay, which shows that the filter compares with the translated title and not with the key.
  status.sections = {{"モデル", {}}, {l10n::L("モデル"), {}}};
  const auto kept = pages::runningSections(status, true, std::nullopt);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].title, l10n::L("モデル"));
}

// A row holds the text shown, the text copied and the running flag. The text comes from a Mac GPU
// plan's own address, then the status, then the client. With a Mac GPU plan lacking an address the
// status's is shown but not copied, and the client's is not copied either.
TEST(ModelDetailPage, APIRow) {
  auto metal = plan_fixtures::load("metal.json");
  metal.metal = true;
  metal.api = "http://127.0.0.1:8081/v1";
  auto metalWithout = metal;
  metalWithout.api.reset();
  const auto whole = plan_fixtures::load("whole.json");
  DailyStatus status;
  status.api = "http://127.0.0.1:8080/v1";
  // A status that is present but has no address, so the search has to go on to the client's.
  const DailyStatus silent;
  const std::string client = "http://127.0.0.1:9000/v1";
  struct Case {
    const char* name;
    std::optional<PlacementPlan> plan;
    std::optional<DailyStatus> status;
    std::optional<std::string> client;
    bool running;
    pages::APIRow row;
  };
  const Case cases[] = {
      {"Mac GPU plan's address",
       metal,
       status,
       client,
       true,
       {"http://127.0.0.1:8081/v1", "http://127.0.0.1:8081/v1", true}},
      {"Mac GPU plan without one shows the status's, copies nothing",
       metalWithout,
       status,
       client,
       true,
       {"http://127.0.0.1:8080/v1", "", true}},
      {"status address",
       whole,
       status,
       client,
       false,
       {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1", false}},
      {"only the client's: shown, never copied", whole, silent, client, true, {client, "", true}},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, true, {"API —", "", true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pages::apiRow(c.plan, c.status, c.client, c.running), c.row) << c.name;
}

TEST(ModelDetailPage, FormValueAndReadsWhenShown) {
  EXPECT_EQ(pages::outputPaneText(""), "—");
  EXPECT_EQ(pages::outputPaneText("x\n"), "x");
  // A tool's progress and colours, as a terminal would have left them; its last lines stay.
  EXPECT_EQ(pages::outputPaneText("$ pimlax load\n10%\r\x1b[32m100%\x1b[0m\r\n"), "$ pimlax load\n100%");
  std::string many;
  for (int i = 0; i < 1000; ++i) many += std::to_string(i) + "\n";
  EXPECT_TRUE(pages::outputPaneText(many).starts_with("600\n"));
  EXPECT_TRUE(pages::outputPaneText(many).ends_with("\n999"));

  const auto fallback = pages::fallbackSettings();
  EXPECT_EQ(fallback.amdLayers, 0);
  EXPECT_EQ(fallback.defaultMaxTokens, -1);
  EXPECT_EQ(fallback.powerW(), 300);
  EXPECT_EQ(fallback.contextTokens, 32768);
  const auto whole = plan_fixtures::load("whole.json");
  auto draft = ModelSettings::initial(whole);
  draft.setPowerW(123);
  // The draft comes first, then the plan's initial settings, and the fixed fallback only when both
  // are absent.
  EXPECT_EQ(pages::formSettings(draft, whole), draft);
  EXPECT_EQ(pages::formSettings(std::nullopt, whole), ModelSettings::initial(whole));
  EXPECT_EQ(pages::formSettings(std::nullopt, std::nullopt), fallback);

  // The first flag follows supported and the second registered, each on its own; a missing row
  // reads nothing.
  EXPECT_EQ(pages::shownReads(rowOf(true, false, true)), (pages::ShownReads{true, true}));
  EXPECT_EQ(pages::shownReads(rowOf(false, false, true)), (pages::ShownReads{true, false}));
  EXPECT_EQ(pages::shownReads(rowOf(true, false, false)), (pages::ShownReads{false, true}));
  EXPECT_EQ(pages::shownReads(std::nullopt), (pages::ShownReads{}));
}

}  // namespace
