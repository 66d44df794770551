// What the calibration section and the calibration progress panel show for a
// result or an observation.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "pages/calibration_views_model.h"

namespace {

using pages::CalibrationSectionInput;
using pages::ColourRole;

// The text must decode, since the value is dereferenced right after the check. The check is
// EXPECT_ because ASSERT_ returns without a value and so cannot stand in a function that returns
// one.
Calibration result(const std::string& text) {
  auto decoded = Calibration::decode(text);
  EXPECT_TRUE(decoded.ok());
  return *decoded;
}

// Leaving out adoptsPicks gives a section without pickers, whose rows come from the top-level
// recommendations.
CalibrationSectionInput input(Calibration c, bool canAdopt, bool canMeasure, bool adoptsPicks = false) {
  CalibrationSectionInput in;
  in.calibration = std::move(c);
  in.canAdopt = canAdopt;
  in.canMeasure = canMeasure;
  in.adoptsPicks = adoptsPicks;
  return in;
}

// Selected is 40, the layer count of "balanced", so that row is the one in use. There is no
// recommendation for the Mac memory saver, which gives the tests a row without a pick.
const char* const calibratedJSON = R"({"status":"calibrated","selected":40,"next":[40,48],
  "recommendations":{"balanced":{"amd_layers":40,"decode_tps":10},"fastest":{"amd_layers":48,"decode_tps":12},
                     "vram-saver":{"amd_layers":8}},
  "measured":[{"amd_layers":40,"decode_tps":12.34,"mac_bytes":1073741824,"amd_bytes":3221225472}]})";

// Each pick has its own layer count, so the number in a row tells where it came from: 1 is the top
// level, 10 is decode at 4096 and 20 is ttft at 4096. The length 16384 has no picks at all.
const char* const curveJSON = R"({"status":"calibrated","recommendations":{"fastest":{"amd_layers":1}},
  "context_curve":[{"context":4096,"recommendations":{"decode":{"fastest":{"amd_layers":10}},
                                                      "ttft":{"balanced":{"amd_layers":20}}}},
                   {"context":16384,"recommendations":{}}]})";

TEST(CalibrationSectionModel, LoadingShowsOnlyTheLoadingText) {
  LanguageScope ja("ja");
  // An input whose calibration was never set counts as still loading.
  const auto m = pages::calibrationSection({});
  EXPECT_TRUE(m.loading);
  EXPECT_EQ(m.loadingText, "測定結果を読み込み中…");
  EXPECT_TRUE(m.rows.empty());
  EXPECT_FALSE(m.measureShown);
}

TEST(CalibrationSectionModel, ProfileRowsTitlesAndAdoptButtons) {
  LanguageScope ja("ja");
  CalibrationSectionInput in = input(result(calibratedJSON), true, true);
  auto m = pages::calibrationSection(in);
  // Three recommendations still give four rows: a profile without one keeps its place and says so
  // in its missing text.
  ASSERT_EQ(m.rows.size(), 4u);
  EXPECT_EQ(m.rows[0].title, "Fastest");
  EXPECT_TRUE(m.rows[0].adoptEnabled);
  EXPECT_EQ(m.rows[1].title, "Balanced（選択中）");
  // Adopting is off here although the caller allows it, because the pick's 40 layers are already
  // the selected ones.
  EXPECT_FALSE(m.rows[1].adoptEnabled);
  EXPECT_FALSE(m.rows[2].pick);
  EXPECT_EQ(m.rows[2].missing, "Mac memory saver：該当する測定結果なし");
  // Speeds are rounded to one decimal, 12.34 to 12.3, and bytes are shown in GiB: 1073741824 is
  // 1.0 and 3221225472 is 3.0.
  EXPECT_EQ(m.measuredLines.at(0),
            "amd_layers=40  Decode 12.3 tok/s・Mac memory 1.0 GiB・Radeon VRAM 3.0 GiB");
  EXPECT_EQ(m.nextLine, "次に測る割当: 40, 48");

  // The caller's refusal and "no-egpu" both disable every adopt button.
  in.canAdopt = false;
  m = pages::calibrationSection(in);
  for (const auto& row : m.rows) EXPECT_FALSE(row.adoptEnabled) << row.key;
  in.canAdopt = true;
  in.calibration->status = "no-egpu";
  m = pages::calibrationSection(in);
  EXPECT_EQ(m.message.value_or(""), "eGPUが接続されていません。表示は以前の測定で、採用には接続が必要です。");
  // Losing the eGPU keeps the earlier results on show; what goes is the adopting.
  ASSERT_EQ(m.rows.size(), 4u);
  for (const auto& row : m.rows) EXPECT_FALSE(row.adoptEnabled) << row.key;
}

TEST(CalibrationSectionModel, EnglishTexts) {
  LanguageScope en("en");
  auto c = result(calibratedJSON);
  // With nothing left to measure the line stays and reads "None".
  c.next.clear();
  const auto m = pages::calibrationSection(input(c, true, true));
  EXPECT_EQ(m.rows[1].title, "Balanced (selected)");
  EXPECT_EQ(m.rows[2].missing, "Mac memory saver: no matching measurement");
  EXPECT_EQ(m.nextLine, "Next assignments to measure: None");
}

TEST(CalibrationSectionModel, MeasureButton) {
  LanguageScope ja("ja");
  struct Case {
    const char* name;
    std::string json;
    bool canMeasure;
    bool shown;
    const char* label;
    bool enabled;
  };
  // Two kinds of refusal are told apart. A calibrated result with nothing next, an unavailable one
  // and an unsupported one hide the button, even where "next" has an entry. A can_measure of false
  // or the caller's refusal leaves it in place but disabled. The label speaks of an additional
  // measurement when the result is already calibrated.
  const std::vector<Case> cases = {
      {"calibrated, nothing next", R"({"status":"calibrated"})", true, false, "", false},
      {"calibrated, more next", R"({"status":"calibrated","next":[48]})", true, true,
       "このMacとGPUで追加測定", true},
      {"unavailable", R"({"status":"unavailable","next":[48]})", true, false, "", false},
      {"not supported", R"({"status":"changed","supported":false})", true, false, "", false},
      {"changed", R"({"status":"changed"})", true, true, "このMacとGPUで測定", true},
      {"not now", R"({"status":"no-egpu","can_measure":false})", true, true, "このMacとGPUで測定", false},
      {"caller refuses", R"({"status":"changed"})", false, true, "このMacとGPUで測定", false},
  };
  for (const Case& c : cases) {
    const auto m = pages::calibrationSection(input(result(c.json), true, c.canMeasure));
    EXPECT_EQ(m.measureShown, c.shown) << c.name;
    EXPECT_EQ(m.measureLabel, c.label) << c.name;
    EXPECT_EQ(m.measureEnabled, c.enabled) << c.name;
  }
}

TEST(CalibrationSectionModel, PickersChooseTheCurveRow) {
  LanguageScope ja("ja");
  CalibrationSectionInput in = input(result(curveJSON), true, true, true);
  auto m = pages::calibrationSection(in);
  ASSERT_TRUE(m.pickers);
  // The first entry is the prompt, in force until a length is chosen, and until then there are no
  // rows. 16384 is offered even though it has no recommendations.
  EXPECT_EQ(m.pickers->contextLabels,
            (std::vector<std::string>{"選択してください", "4096 トークン", "16384 トークン"}));
  EXPECT_EQ(m.pickers->metricLabels, (std::vector<std::string>{"Decode", "Prefill", "TTFT"}));
  EXPECT_TRUE(m.rows.empty());

  // No metric has been set yet, and the rows follow decode: "fastest" gets 10, while "balanced"
  // stays empty because its 20 is listed under ttft.
  in.context = 4096;
  m = pages::calibrationSection(in);
  ASSERT_EQ(m.rows.size(), 4u);
  EXPECT_EQ(m.rows[0].pick->amdLayers, 10);
  EXPECT_FALSE(m.rows[1].pick);
  // The same length now gives the reverse. "Fastest" does not fall back to its decode pick of 10
  // or to the top-level 1.
  in.metric = "ttft";
  m = pages::calibrationSection(in);
  EXPECT_FALSE(m.rows[0].pick);
  EXPECT_EQ(m.rows[1].pick->amdLayers, 20);

  // A length that left the curve keeps every row at "no matching measurement".
  in.context = 999;
  m = pages::calibrationSection(in);
  for (const auto& row : m.rows) EXPECT_FALSE(row.pick) << row.key;

  // Without a pick adopter, or with an empty curve, the top-level picks show.
  in.adoptsPicks = false;
  // The context is still 999 and the metric still ttft, yet neither counts once the pickers are
  // gone: "fastest" is the top-level 1.
  m = pages::calibrationSection(in);
  EXPECT_FALSE(m.pickers);
  EXPECT_EQ(m.rows.at(0).pick->amdLayers, 1);
  in.adoptsPicks = true;
  // This comes last because it empties the curve that the steps above read.
  in.calibration->curve.clear();
  m = pages::calibrationSection(in);
  EXPECT_FALSE(m.pickers);
  EXPECT_EQ(m.rows.at(0).pick->amdLayers, 1);
}

TEST(CalibrationSectionModel, ConfirmationTexts) {
  LanguageScope ja("ja");
  // The call takes no input, so the language scope above is what settles the wording.
  const auto c = pages::measureConfirmation();
  EXPECT_EQ(c.title, "GPUで測定します");
  EXPECT_EQ(c.message,
            "割当ごとにモデルをload→短いbenchmark→checked unloadします（1割当あたり数分）。"
            "設定は変更しません。Stopped状態で実行してください。");
  EXPECT_EQ(c.confirm, "測定する");
  EXPECT_EQ(c.cancel, "キャンセル");
}

// Malformed JSON throws from parse, which fails the test that passed it.
CalibrationObservation observation(const std::string& text) {
  return CalibrationObservation::fromStatus(nlohmann::json::parse(text));
}

// Builds one reservation object, such as {"id":"a","device_ids":["pci:a"],"state":"reserved"}. The
// arguments are pasted in unescaped, so they must hold no quotes or backslashes; callers add the
// commas and brackets.
std::string run(const char* id, const char* state) {
  return std::string(R"({"id":")") + id + R"(","device_ids":["pci:a"],"state":")" + state + "\"}";
}

TEST(CalibrationProgressModel, Badges) {
  LanguageScope ja("ja");
  struct Case {
    const char* name;
    CalibrationObservation observation;
    const char* badge;  // "" for none
    ColourRole tone;
  };
  // An empty list means there are no reservations and gives no badge, whereas an absent list means
  // the state is unknown and gives one. A pending diagnostic return warns even when the list is
  // empty. With several runs one badge speaks for them: running and returning each win over
  // reserved, and retained wins over returning although it comes second in the list.
  const std::vector<Case> cases = {
      {"none known", observation(R"({"calibration_reservations":[]})"), "", ColourRole::secondary},
      {"unknown", observation("{}"), "状態不明", ColourRole::secondary},
      {"unsupported", CalibrationObservation(CalibrationReservations::unsupported()), "",
       ColourRole::secondary},
      {"return pending", observation(R"({"calibration_reservations":[],"diagnostic_return_pending":{}})"),
       "要確認", ColourRole::warning},
      {"reserved only", observation(R"({"calibration_reservations":[)" + run("a", "reserved") + "]}"),
       "開始待ち", ColourRole::secondary},
      {"reserved and running",
       observation(R"({"calibration_reservations":[)" + run("a", "reserved") + "," + run("b", "running") +
                   "]}"),
       "実行中", ColourRole::secondary},
      {"reserved and returning",
       observation(R"({"calibration_reservations":[)" + run("a", "reserved") + "," + run("b", "returning") +
                   "]}"),
       "返却確認待ち", ColourRole::secondary},
      {"retained wins",
       observation(R"({"calibration_reservations":[)" + run("a", "returning") + "," + run("b", "retained") +
                   "]}"),
       "要確認", ColourRole::warning},
  };
  for (const Case& c : cases) {
    const auto m = pages::calibrationProgress(c.observation, {});
    EXPECT_EQ(m.badge ? m.badge->text : "", c.badge) << c.name;
    // The tone is compared where a badge exists, so the tone in the rows with "" has no effect.
    if (m.badge) {
      EXPECT_EQ(m.badge->tone, c.tone) << c.name;
    }
  }
}

TEST(CalibrationProgressModel, Blocks) {
  LanguageScope ja("ja");
  // The notice draws the same line as the badge: an empty list says there are no reservations, an
  // absent one that the state cannot be read.
  auto m = pages::calibrationProgress(observation(R"({"calibration_reservations":[]})"), {});
  EXPECT_EQ(m.notice.value_or(""), "現在の測定予約はありません。");
  m = pages::calibrationProgress(observation("{}"), {});
  EXPECT_EQ(m.notice.value_or(""), "測定の予約状態を取得できません。");
  EXPECT_EQ(m.noticeSymbol.value_or(""), "questionmark.circle");
  m = pages::calibrationProgress(CalibrationObservation(CalibrationReservations::unsupported()), {});
  EXPECT_EQ(m.notice.value_or(""), "このdaemonは測定の状態表示に未対応です。");

  // This is the one device the panel can name; pci:zz and pci:b are not in the list it gets.
  GPUDevice r9700;
  r9700.device_id = "pci:a";
  r9700.name = "R9700";
  m = pages::calibrationProgress(
      observation(
          R"({"calibration_reservations":[{"id":"c1","device_ids":["pci:a","pci:zz"],"state":"running",
        "source":"external_diagnostic","identity":{"run_id":"","executor":"mgr <b>1</b>"}},
        {"id":"c2","device_ids":["pci:b"],"state":"retained","identity":{"run_id":"r2"}}]})"),
      {r9700});
  EXPECT_FALSE(m.notice);
  ASSERT_EQ(m.runs.size(), 2u);
  // An empty run_id counts as none, so the heading falls back to the reservation's id. The second
  // run has a run_id, and r2 is shown in place of c2.
  EXPECT_EQ(m.runs[0].heading, "c1");
  EXPECT_EQ(m.runs[0].stateText, "実行中");
  // A known device appears by name and an unknown one by its raw id, in the order of device_ids.
  EXPECT_EQ(m.runs[0].devices, "R9700・pci:zz");
  EXPECT_EQ(m.runs[0].source, "外部診断");
  // Markup in the executor comes through unchanged in the model, neither stripped nor escaped.
  EXPECT_EQ(m.runs[0].executor.value_or(""), "mgr <b>1</b>");
  EXPECT_EQ(m.runs[1].heading, "r2");
  EXPECT_EQ(m.runs[1].stateSymbol, "exclamationmark.triangle");
  EXPECT_EQ(m.runs[1].stateTone, ColourRole::warning);
  // The second run gives no source and is shown as a calibration.
  EXPECT_EQ(m.runs[1].source, "キャリブレーション");
  EXPECT_FALSE(m.runs[1].executor);
}

}  // namespace
