/*
 * Checks the texts that the pages helpers build from a plan, a model folder and a process warning.
 * The plan tests fill in a bare PlacementPlan and compare the rows in order: memory, limits,
 * speed. Expected strings depend on the language, so a LanguageScope is opened before the texts
 * are made. The warning test compares strings only and needs no language.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "language_scope.h"
#include "pages/plan_facts.h"

namespace {

using pages::PlanFactRow;

// The middle fields are copied one to one into a fresh plan; rows is the full expected list, so a
// surplus or missing row fails as well.
struct PlanFactsCase {
  const char* name;
  std::optional<PlacementPlan::HostBytes> hostBytes;
  std::optional<PlacementPlan::Limits> limits;
  bool limitsInvalid;
  std::optional<PlacementPlan::Expected> expected;
  std::vector<PlanFactRow> rows;
};

// This row closes the list when the plan has something else to show but no expected speed. A plan
// that says nothing gets no rows at all.
const PlanFactRow unknownSpeed{"速度の目安", "受け入れで実測するまで未確定", false};
// The warning has an empty label and is the only expected row with its last field true. It appears
// only if the limits are absent; when they are present they are shown, even with the flag set.
const PlanFactRow invalidLimits{"", "プランの上限（入力・生成 token）が不正なため、保存も Load もできません",
                                true};

TEST(PlanFactRows, RowsFollowWhatThePlanSays) {
  LanguageScope ja("ja");
  // In units of 1073741824 bytes these are 32, 24 and 8: the total, the model and the headroom.
  const PlacementPlan::HostBytes bytes{34359738368.0, 25769803776.0, 8589934592.0};
  const PlanFactRow memory{"Load に必要な Mac メモリの予約",
                           "32.0 GiB（モデル 24.0 GiB + OS の余裕 8.0 GiB）", false};
  const PlanFactRow limits{"上限", "入力 4096 token・生成 1024 token", false};
  // Figures are rounded as printf does: 31.256 becomes 31.26, 0.49 seconds becomes 0, and 2.5
  // seconds becomes 2 because a tie goes to the even digit. In the last case 1.26 GiB shows as
  // 1.3, and a headroom of zero is still printed.
  const std::vector<PlanFactsCase> cases = {
      {"nothing at all", std::nullopt, std::nullopt, false, std::nullopt, {}},
      {"memory only", bytes, std::nullopt, false, std::nullopt, {memory, unknownSpeed}},
      {"limits only",
       std::nullopt,
       PlacementPlan::Limits{4096, 1024},
       false,
       std::nullopt,
       {limits, unknownSpeed}},
      {"limits with the invalid flag show the limits, no warning",
       std::nullopt,
       PlacementPlan::Limits{4096, 1024},
       true,
       std::nullopt,
       {limits, unknownSpeed}},
      {"invalid flag alone warns",
       std::nullopt,
       std::nullopt,
       true,
       std::nullopt,
       {invalidLimits, unknownSpeed}},
      {"speed only, printf rounding",
       std::nullopt,
       std::nullopt,
       false,
       PlacementPlan::Expected{31.256, 2.5, "bench"},
       {{"速度の目安", "decode 約 31.26 tok/s・最初の応答まで約 2 秒（実測 bench）", false}}},
      {"all three",
       bytes,
       PlacementPlan::Limits{262144, 65536},
       false,
       PlacementPlan::Expected{8, 0.49, "accept"},
       {memory,
        {"上限", "入力 262144 token・生成 65536 token", false},
        {"速度の目安", "decode 約 8.00 tok/s・最初の応答まで約 0 秒（実測 accept）", false}}},
      {"odd GiB figures round to one decimal",
       PlacementPlan::HostBytes{1610612736.0, 1073741824.0 * 1.26, 0},
       std::nullopt,
       false,
       std::nullopt,
       {{"Load に必要な Mac メモリの予約", "1.5 GiB（モデル 1.3 GiB + OS の余裕 0.0 GiB）", false},
        unknownSpeed}},
  };
  for (const auto& c : cases) {
    // A new plan for each case keeps values of the previous one from leaking into the rows.
    PlacementPlan plan;
    plan.hostBytes = c.hostBytes;
    plan.limits = c.limits;
    plan.limitsInvalid = c.limitsInvalid;
    plan.expected = c.expected;
    EXPECT_EQ(pages::planFactRows(plan), c.rows) << c.name;
  }
}

TEST(PlanFactRows, EnglishComposesEachPieceAndKeepsThePoint) {
  // The English rows use the same figures as above, but the brackets and the separator between the
  // parts change with the language.
  LanguageScope en("en");
  PlacementPlan plan;
  plan.hostBytes = PlacementPlan::HostBytes{34359738368.0, 25769803776.0, 8589934592.0};
  plan.limits = PlacementPlan::Limits{4096, 1024};
  plan.expected = PlacementPlan::Expected{31.256, 2.5, "bench"};
  const auto rows = pages::planFactRows(plan);
  // ASSERT ends the test here on a wrong count, since the lines below index the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "Mac memory reserved for Load");
  EXPECT_EQ(rows[0].value, "32.0 GiB (model 24.0 GiB + OS headroom 8.0 GiB)");
  EXPECT_EQ(rows[1].value, "input 4096 tokens · output 1024 tokens");
  EXPECT_EQ(rows[2].value, "decode about 31.26 tok/s · first reply in about 2 s (measured bench)");
}

ModelFolder folderNamed(std::string name, std::string path) {
  ModelFolder folder;
  folder.name = std::move(name);
  folder.path = std::move(path);
  return folder;
}

TEST(DiskAccessTexts, NameInTheTitleAndPathVerbatim) {
  LanguageScope ja("ja");
  // The name goes into the title only, and the path is returned unchanged in a field of its own.
  const auto texts = pages::diskAccessTexts(folderNamed("Models", "/Volumes/Models"));
  EXPECT_EQ(texts.title, "zuNOR のサービス（pimlax-service）が「Models」を読めません");
  EXPECT_EQ(texts.path, "/Volumes/Models");
  EXPECT_EQ(texts.button, "システム設定を開く");
  // Only the beginning of the advice is compared, so its later wording can change without breaking
  // this test.
  EXPECT_TRUE(
      texts.advice.starts_with("pimlax-service を動かしているユーザーに、このフォルダの読み取り権限"));
  // The flag is false here although the button still has its text.
  EXPECT_FALSE(pages::diskAccessSettingsAvailable);
}

TEST(CompetingProcessText, TrimsWhiteSpaceAndLineBreaksAroundOnly) {
  // The line break before the final b lies inside the text and must survive the trimming.
  const std::string warning =
      "⚠︎ 競合の可能性：Load 時に a（PID 1）を検出しました。\nb";
  // Trimming covers the ideographic space U+3000 and the no-break space U+00A0 besides the ASCII
  // ones, and a hint of white space alone becomes empty.
  const struct {
    std::string hint;
    std::string shown;
  } cases[] = {
      {warning + "\n", warning},
      {"\n\n  " + warning + " \r\n\n", warning},
      {"\u3000" + warning + "\u00A0\t", warning},
      {"", ""},
      {" \n\t", ""},
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::competingProcessText(c.hint), c.shown) << c.hint;
}

}  // namespace
