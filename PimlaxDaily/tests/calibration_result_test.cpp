// The calibration result: its decoder, the result for a named configuration,
// the stand-in for a failed read, its status texts, adopting a pick, a pick's
// line and the picks for an input length; and the real service's reply read through it.
#include <string>

#include <gtest/gtest.h>

#include "calibration/calibration_result.h"
#include "client/daemon_client.h"
#include "language_scope.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

namespace {

using Pick = Calibration::Pick;

// The function returns a value, so it cannot use ASSERT_TRUE, which needs a void return. On a
// failed decode it records the failure and hands back an unavailable result rather than
// dereferencing an error, and the calling test carries on with that.
Calibration decoded(const std::string& input) {
  const auto result = Calibration::decode(input);
  EXPECT_TRUE(result.ok()) << input;
  return result ? *result : Calibration::unavailable("");
}

// The figures a recommendation leaves out decode to zero and its objective fields to none, so this
// matches a pick read from amd_layers alone.
Pick pick(std::int64_t layers) { return Pick{layers, 0, 0, 0, std::nullopt, std::nullopt}; }

// Status is the one key a result needs. The three Booleans default to true, so a reply that leaves
// them out can still be adopted, and a calibrated result has no message to show.
TEST(CalibrationDecode, StatusAloneTakesEveryDefault) {
  LanguageScope ja("ja");
  const Calibration c = decoded(R"({"status":"calibrated"})");
  EXPECT_EQ(c.status, "calibrated");
  EXPECT_TRUE(c.changed.empty() && c.picks.empty() && c.measured.empty() && c.next.empty() &&
              c.curve.empty());
  EXPECT_FALSE(c.selected || c.configuration || c.reason);
  EXPECT_TRUE(c.supported && c.canMeasureNow && c.adoptable);
  EXPECT_TRUE(c.canAdopt());
  EXPECT_EQ(c.message(), std::nullopt);
}

TEST(CalibrationDecode, UnreadableResultsCarryTheirLast300Bytes) {
  // 100 + 1 + 299 = 400 bytes, so the kept tail is the "{" and the 299 y's, without any of the
  // x's.
  const std::string longBad = std::string(100, 'x') + "{" + std::string(299, 'y');
  // Besides broken JSON, valid JSON is refused when it is not an object or when its status is
  // missing or not a string.
  for (const std::string& input : {std::string("[]"), std::string(R"({"status":5})"), std::string("{"),
                                   std::string(R"({"changed":[]})"), longBad}) {
    const auto result = Calibration::decode(input);
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().kind(), DailyError::invalidStatus);
    // Input of up to 300 bytes is carried whole; the cut counts bytes, unlike the one in
    // unavailable, which counts characters.
    EXPECT_EQ(result.error().payload(), input.size() > 300 ? input.substr(input.size() - 300) : input);
  }
}

TEST(CalibrationDecode, BadKeysAndEntriesAreDroppedAlone) {
  struct Case {
    const char* json;
    Calibration::Picks picks;
    std::vector<std::int64_t> next;
    std::optional<std::int64_t> selected;
    std::vector<std::string> changed;
  };
  // Recommendations are filtered entry by entry: a pick without a numeric amd_layers is dropped
  // and its neighbours stay. Lists of plain values are all or nothing: [1,"a"] and ["GPU",5] both
  // become empty. Fractions are cut toward zero, so 40.9 gives 40 and -2.5 gives -2. A Boolean or
  // a number in quotes is not taken as a number.
  const Case cases[] = {
      {R"({"status":"s","recommendations":{"fastest":{"amd_layers":20},"balanced":{"decode_tps":3},
          "mac-saver":{"amd_layers":"7"},"vram-saver":5}})",
       {{"fastest", pick(20)}},
       {},
       {},
       {}},
      {R"({"status":"s","recommendations":[{"amd_layers":20}],"next":[1,"a"],"selected":"3"})",
       {},
       {},
       {},
       {}},
      {R"({"status":"s","next":[1,40.9,-2.5],"selected":40.9,"changed":["GPU","model"]})",
       {},
       {1, 40, -2},
       40,
       {"GPU", "model"}},
      {R"({"status":"s","changed":["GPU",5],"selected":true,"next":[true]})", {}, {}, {}, {}},
      // Numbers beyond the 64-bit range count as no numbers at all.
      {R"({"status":"s","recommendations":{"fastest":{"amd_layers":1e300},"balanced":{"amd_layers":-1e19},
          "mac-saver":{"amd_layers":9}},"next":[1,1e300],"selected":1e300})",
       {{"mac-saver", pick(9)}},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    const Calibration got = decoded(c.json);
    EXPECT_EQ(got.picks, c.picks) << c.json;
    EXPECT_EQ(got.next, c.next) << c.json;
    EXPECT_EQ(got.selected, c.selected) << c.json;
    EXPECT_EQ(got.changed, c.changed) << c.json;
  }
}

TEST(CalibrationDecode, PicksReadTheirFiguresAndKeepMeasuredOrder) {
  // Wrong types fall back to the defaults: "no" and null leave their Booleans true, and only the
  // real false for can_measure takes effect. A numeric reason is treated as absent.
  const Calibration c =
      decoded(R"({"status":"calibrated","supported":"no","can_measure":false,"can_adopt":null,
      "configuration":"c","reason":7,"measured":[
        {"amd_layers":30,"decode_tps":12.5,"mac_bytes":1024,"amd_bytes":2048,"objective":"ttft","objective_value":80},
        {"amd_layers":10.7,"decode_tps":"fast","objective":3,"objective_value":"x"},
        {"decode_tps":9},
        {"amd_layers":20,"mac_bytes":true}]})");
  // Of the four entries the one without amd_layers is dropped and the others keep their order. The
  // second has 10.7 layers, cut to 10, and its unreadable speed and objective fall to zero and
  // none; in the last, true is no byte count and also gives zero.
  EXPECT_EQ(c.measured, (std::vector<Pick>{Pick{30, 12.5, 1024, 2048, "ttft", 80.0}, pick(10), pick(20)}));
  EXPECT_TRUE(c.supported) << "a string is no Boolean";
  EXPECT_FALSE(c.canMeasureNow);
  EXPECT_TRUE(c.adoptable);
  EXPECT_EQ(c.configuration, "c");
  EXPECT_EQ(c.reason, std::nullopt);
}

TEST(CalibrationDecode, CurveRowsNeedAContextAndAnObjectOfMetrics) {
  const Calibration c = decoded(R"({"status":"calibrated","context_curve":[
      {"context":4096,"recommendations":{"decode":{"fastest":{"amd_layers":1},"balanced":{}},"ttft":5}},
      {"recommendations":{"decode":{"fastest":{"amd_layers":2}}}},
      {"context":8192,"recommendations":[]},
      {"context":1e300,"recommendations":{}},
      {"context":"16384","recommendations":{}},
      {"context":16384.9,"recommendations":{"ttft":{"fastest":{"amd_layers":"x"}}}},
      {"context":2048,"recommendations":{}}]})");
  // Rows keep the order of the reply, so 2048 comes last. A row goes when its context is missing,
  // a string or out of range, or when its recommendations are a list. Deeper faults cost less:
  // "ttft":5 drops that metric, and the unreadable pick under 16384 leaves its metric in place
  // with no picks.
  const std::vector<Calibration::CurveRow> expected = {
      {4096, {{"decode", {{"fastest", pick(1)}}}}},
      {16384, {{"ttft", {}}}},
      {2048, {}},
  };
  EXPECT_EQ(c.curve, expected);

  // Here one entry that is not an object discards the good row as well, while an object with bad
  // fields costs only itself.
  EXPECT_TRUE(
      decoded(R"({"status":"s","context_curve":[{"context":1,"recommendations":{}},5]})").curve.empty())
      << "a curve that is not a list of objects is no curve";
}

TEST(CalibrationDecode, AResultCountsOnlyForTheConfigurationItNames) {
  LanguageScope ja("ja");
  const std::string outdated =
      "推奨を読み込めません（このdaemonは構成ごとのキャリブレーションに未対応です（更新が必要です））。"
      "bundleのpimlaxが測定に未対応の可能性があります。";
  // A different name, no name and a name that is not a string are treated alike. The decode still
  // succeeds, but yields an unavailable result whose message asks for an update, so picks for
  // another configuration are not shown as this one's.
  for (const char* input : {R"({"status":"calibrated","configuration":"d"})", R"({"status":"calibrated"})",
                            R"({"status":"calibrated","configuration":5})"}) {
    const auto got = Calibration::decode(input, "c");
    ASSERT_TRUE(got.ok()) << input;
    EXPECT_EQ(got->status, "unavailable") << input;
    EXPECT_EQ(got->message(), outdated) << input;
  }
  const auto own = Calibration::decode(R"({"status":"calibrated","configuration":"c","selected":3})", "c");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->selected, 3);
  // Input that cannot be decoded stays an error even when a configuration is asked for; the name
  // is compared only on a readable result.
  EXPECT_EQ(Calibration::decode("[]", "c").error().kind(), DailyError::invalidStatus);
}

TEST(CalibrationUnavailable, KeepsTheLastNonEmptyLineCutTo160Characters) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "あ";
  // Each flag is a pair of regional indicator scalars, eight bytes in UTF-8, that is shown as one
  // character.
  const auto flags = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "\U0001F1EF\U0001F1F5";
    return out;
  };
  std::string first160;
  for (int i = 0; i < 160; ++i) first160 += "あ";
  struct Case {
    std::string text;
    std::string line;
  };
  // Lines end at "\n" only, so the "\r" of "error\r\n" stays. The invalid byte 0xff becomes the
  // replacement character, EF BF BD. The length is counted in shown characters: 100 flags are 200
  // scalars and pass uncut, and 200 flags are cut to 160, not to 80.
  const Case cases[] = {
      {"a\n\nb\n", "b"},
      {"\n\n", ""},
      {"", ""},
      {"only", "only"},
      {"error\r\n", "error\r"},
      {"first\n" + many + "\n", first160},
      {"bad \xff", "bad \xEF\xBF\xBD"},
      // Characters as shown: a flag is one, though two scalars.
      {flags(100), flags(100)},
      {flags(200), flags(160)},
  };
  for (const auto& c : cases) {
    const Calibration got = Calibration::unavailable(c.text);
    // The list has one entry even for empty text, where that entry is an empty string.
    EXPECT_EQ(got.changed, std::vector<std::string>{c.line}) << c.text;
    // Clearing the one field that was filled lets a single comparison cover the others.
    Calibration expected = got;
    expected.changed.clear();
    EXPECT_EQ(expected, decoded(R"({"status":"unavailable"})")) << "every other field at its default";
  }
}

TEST(CalibrationMessage, FollowsTheStatusWord) {
  struct Case {
    const char* json;
    const char* ja;
    const char* en;
  };
  // The parts of changed are joined with a comma for "changed", but run together as "ab" for
  // "unavailable". A reason replaces the bundle text for "unavailable" and is the whole message,
  // untranslated, for "unsupported". Status words are matched exactly: "Calibrated" is an unknown
  // word and falls back to the not-measured text.
  const Case cases[] = {
      {R"({"status":"changed","changed":["GPU","model"]})",
       "Mac・GPU・接続・モデル・runtimeのいずれかが測定時と違います（GPU, model）。再測定してください。",
       "The Mac, GPU, connection, model or runtime differs from the measurement (GPU, model). Measure "
       "again."},
      {R"({"status":"unavailable","changed":["a","b"]})",
       "推奨を読み込めません（ab）。bundleのpimlaxが測定に未対応の可能性があります。",
       "Cannot load the recommendations (ab). The bundle's pimlax may not support measuring."},
      // A known cause is said instead of suspecting the bundle.
      {R"({"status":"unavailable","changed":["a"],"reason":"/h/configurations.json: is not UTF-8"})",
       "推奨を読み込めません：/h/configurations.json: is not UTF-8",
       "Cannot load the recommendations: /h/configurations.json: is not UTF-8"},
      {R"({"status":"qualification-required"})",
       "登録済みです。数値比較と通常起動経路の検証が完了すると、キャリブレーションへ進めます。",
       "Registered. Calibration becomes available after numerical comparison and normal startup validation "
       "are "
       "complete."},
      {R"({"status":"unsupported","reason":"too small"})", "too small", "too small"},
      {R"({"status":"unsupported"})", "この構成はキャリブレーションの対象ではありません。",
       "This configuration is not calibrated."},
      {R"({"status":"no-egpu"})", "eGPUが接続されていません。表示は以前の測定で、採用には接続が必要です。",
       "No eGPU is connected. These are earlier measurements; adopting needs the connection."},
      {R"({"status":"Calibrated"})", "このMacとGPUではまだ測定していません。",
       "Not measured on this Mac and GPU yet."},
      {R"({"status":"not-measured"})", "このMacとGPUではまだ測定していません。",
       "Not measured on this Mac and GPU yet."},
  };
  for (const auto& c : cases) {
    // Decoded once, outside either language scope: the message is put into words at each call, so
    // the same result answers in both languages.
    const Calibration got = decoded(c.json);
    {
      LanguageScope ja("ja");
      EXPECT_EQ(got.message(), c.ja) << c.json;
    }
    LanguageScope en("en");
    EXPECT_EQ(got.message(), c.en) << c.json;
  }
}

// A failed read names its own cause: a tool that ran and said why (the service unreachable, a file
// it cannot read) is that cause, never the bundle; only a tool that did not take the request (its
// usage, code 2) or an answer that cannot be decoded leaves the bundle to suspect.
TEST(CalibrationMessage, AFailedReadNamesOnlyItsCause) {
  struct Case {
    std::int32_t code;
    const char* output;
    const char* en;
  };
  // Any code other than 0 and 2 turns the last non-empty output line into the cause, which is why
  // "note" is missing from the second text. Code 2 and undecodable output with code 0 put the line
  // in brackets and add the bundle sentence. Code 0 with a readable result gives that result's own
  // message.
  const Case cases[] = {
      {1, "zuNOR daemon unreachable: connect: No such file or directory\n",
       "Cannot load the recommendations: zuNOR daemon unreachable: connect: No such file or directory"},
      {1, "note\n/h/configurations.json: cannot be read (a named pipe, not a regular file)\n\n",
       "Cannot load the recommendations: /h/configurations.json: cannot be read (a named pipe, not a regular "
       "file)"},
      {-1, "model observation timed out", "Cannot load the recommendations: model observation timed out"},
      {2, "pimlax: error: invalid choice: 'calibrate'",
       "Cannot load the recommendations (pimlax: error: invalid choice: 'calibrate'). The bundle's pimlax "
       "may "
       "not support measuring."},
      {0, "not json",
       "Cannot load the recommendations (not json). The bundle's pimlax may not support measuring."},
      {0, R"({"status":"no-egpu"})",
       "No eGPU is connected. These are earlier measurements; adopting needs the connection."},
  };
  LanguageScope en("en");
  for (const auto& c : cases) {
    EXPECT_EQ(Calibration::read(c.code, c.output).message(), c.en) << c.output;
    // The readable row names no configuration, and decoding it for "cfg" would make it
    // unavailable, so only failed reads are repeated with one. Their message must be the same
    // either way.
    if (c.code != 0) {
      EXPECT_EQ(Calibration::read(c.code, c.output, "cfg").message(), c.en)
          << "of a configuration: " << c.output;
    }
  }
}

// Both conditions are needed. The "no-egpu" result leaves can_adopt at its default of true and
// still cannot be adopted, because its status is not exactly "calibrated".
TEST(CalibrationMessage, OnlyACalibratedAdoptableResultCanBeAdopted) {
  EXPECT_TRUE(decoded(R"({"status":"calibrated","can_adopt":true})").canAdopt());
  EXPECT_FALSE(decoded(R"({"status":"calibrated","can_adopt":false})").canAdopt());
  EXPECT_FALSE(decoded(R"({"status":"no-egpu"})").canAdopt());
  EXPECT_FALSE(decoded(R"({"status":"Calibrated"})").canAdopt());
}

TEST(CalibrationAdopting, ChangesOnlyTheLayerCount) {
  ModelSettings settings(10, 4, 40, 2048, 250);
  settings.contextTokens = 65536;
  settings.speculativeMode = SpeculativeMode::glmMtp;
  settings.metalLevel = "low";
  settings.httpProfileChanges = {"a"};
  // The pick also carries speed, memory and objective figures; none of them may leak into the
  // settings.
  const auto adopted = Calibration::adopting(Pick{28, 9.5, 1, 2, "ttft", 3.0}, settings);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->amdLayers, 28);
  // Starts from a full copy and changes one field, so the comparison also catches any other
  // compared setting that was lost or reset.
  ModelSettings expected = settings;
  expected.amdLayers = 28;
  EXPECT_EQ(*adopted, expected);
  // With no settings to start from there is nothing to adopt into, and none are made up from the
  // pick.
  EXPECT_EQ(Calibration::adopting(pick(28), std::nullopt), std::nullopt);
}

TEST(CalibrationLine, SummarisesAPickWithItsObjective) {
  // Bytes in one GiB, so 3 * gib is shown as 3.0 GiB.
  const double gib = 1073741824.0;
  struct Case {
    Pick pick;
    const char* ja;
    const char* en;
  };
  // The objective leads the line only for ttft and prefill, and only with a value. A ttft value is
  // in milliseconds and shown in seconds: 1234 gives 1.23 s. Prefill is rounded to a whole number,
  // 456.6 to 457. A decode objective adds nothing, as the line already has a decode figure. The
  // separator after the objective is "・" in both languages, while the later ones change with the
  // language.
  const Case cases[] = {
      {Pick{1, 12.34, gib, 3 * gib, std::nullopt, std::nullopt},
       "Decode 12.3 tok/s・Mac memory 1.0 GiB・Radeon VRAM 3.0 GiB",
       "Decode 12.3 tok/s · Mac memory 1.0 GiB · Radeon VRAM 3.0 GiB"},
      {Pick{1, 0, 0, 1.5 * gib, "ttft", 1234.0},
       "TTFT 1.23 s・Decode 0.0 tok/s・Mac memory 0.0 GiB・Radeon VRAM 1.5 GiB",
       "TTFT 1.23 s・Decode 0.0 tok/s · Mac memory 0.0 GiB · Radeon VRAM 1.5 GiB"},
      {Pick{1, 0, 0, 0, "prefill", 456.6},
       "Prefill 457 tok/s・Decode 0.0 tok/s・Mac memory 0.0 GiB・Radeon VRAM 0.0 GiB",
       "Prefill 457 tok/s・Decode 0.0 tok/s · Mac memory 0.0 GiB · Radeon VRAM 0.0 GiB"},
      {Pick{1, 0, 0, 0, "prefill", std::nullopt}, "Decode 0.0 tok/s・Mac memory 0.0 GiB・Radeon VRAM 0.0 GiB",
       "Decode 0.0 tok/s · Mac memory 0.0 GiB · Radeon VRAM 0.0 GiB"},
      {Pick{1, 0, 0, 0, "decode", 5.0}, "Decode 0.0 tok/s・Mac memory 0.0 GiB・Radeon VRAM 0.0 GiB",
       "Decode 0.0 tok/s · Mac memory 0.0 GiB · Radeon VRAM 0.0 GiB"},
  };
  for (const auto& c : cases) {
    {
      LanguageScope ja("ja");
      EXPECT_EQ(Calibration::line(c.pick), c.ja);
    }
    LanguageScope en("en");
    EXPECT_EQ(Calibration::line(c.pick), c.en);
  }
}

TEST(CalibrationPicks, ComeFromTheCurveRowOfTheInputLength) {
  // Without a curve the top-level picks answer for any input length and metric, including no
  // length at all.
  const Calibration flat =
      decoded(R"({"status":"calibrated","recommendations":{"fastest":{"amd_layers":5}}})");
  const Calibration::Picks top{{"fastest", pick(5)}};
  EXPECT_EQ(flat.picksFor(std::nullopt, "decode"), top);
  EXPECT_EQ(flat.picksFor(4096, "ttft"), top);

  // Once there is a curve the top-level pick of 5 layers is no longer used, even as a fallback.
  // Context 4096 appears twice to show which row wins.
  const Calibration curved = decoded(R"({"status":"calibrated","recommendations":{"fastest":{"amd_layers":5}},
      "context_curve":[
        {"context":4096,"recommendations":{"ttft":{"balanced":{"amd_layers":7}},"decode":{"fastest":{"amd_layers":8}}}},
        {"context":16384,"recommendations":{"ttft":{"balanced":{"amd_layers":9}}}},
        {"context":4096,"recommendations":{"ttft":{"balanced":{"amd_layers":11}}}}]})");
  struct Case {
    std::optional<std::int64_t> context;
    const char* metric;
    Calibration::Picks expected;
  };
  // The length must equal a row's context: 8192 lies between two rows and gets no picks, with no
  // nearest row taken. For 4096 the first row wins, giving 7 layers and not 11. A row lacking the
  // metric, such as 16384 with decode, gives none either.
  const Case cases[] = {
      {std::nullopt, "ttft", {}},
      {4096, "ttft", {{"balanced", pick(7)}}},
      {4096, "decode", {{"fastest", pick(8)}}},
      {16384, "ttft", {{"balanced", pick(9)}}},
      {16384, "decode", {}},
      {8192, "ttft", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(curved.picksFor(c.context, c.metric), c.expected) << c.metric;
}

TEST(CalibrationService, AModelNeverMeasuredReadsAsNotMeasured) {
  LanguageScope ja("ja");
  // Set before the machine is built and, by reverse destruction, still set while it is torn down.
  const support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  const DaemonClient client{m.socket.string(), "operator", std::nullopt};
  // The result has two layers: the outer one says whether the call worked, and the optional inside
  // whether the command was answered as a service read. The three assertions below go in that
  // order because each guards the next dereference.
  const auto got = client.readCommand({"calibrate", "demo-7b", "--show", "--json"});
  ASSERT_TRUE(got.ok()) << got.description();
  ASSERT_TRUE(got->has_value()) << "calibration.show is a service read";
  ASSERT_EQ((*got)->code, 0) << (*got)->output;
  // Decoded without a configuration name, so the status is the service's own word and not the
  // result of a name check.
  const auto result = Calibration::decode((*got)->output);
  ASSERT_TRUE(result.ok()) << (*got)->output;
  EXPECT_EQ(result->status, "not-measured");
  EXPECT_EQ(result->message(), "このMacとGPUではまだ測定していません。");
}

}  // namespace
