// The display sections, summary lines and menu lines built from a status
// object, in Japanese and English.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "language_scope.h"
#include "status/daily_status.h"
#include "status/digit_grouping.h"
#include "status/menu_lines.h"
#include "status_record.h"

using nlohmann::json;

namespace {

using Lines = std::vector<std::string>;

using status_test::read;

// Checks how a status JSON text becomes display lines, from the titled sections and summary to the
// menu entries made from them. Tests write the members under test, withHealth() wraps them into a
// healthy record, with a comma just when there are members, and read() parses the result. The
// texts are rendered in the language in force during read(), so a LanguageScope must exist before
// it. Digit grouping is also shared state outside the record, and the test that changes it puts it
// back.
std::string withHealth(const char* members) {
  return std::string(R"({"health":"healthy")") + (*members ? "," : "") + members + "}";
}

// The value shown under a label of a titled section; both are table keys.
std::optional<std::string> shown(const DailyStatus& s, const std::string& title, const std::string& label,
                                 l10n::UILanguage in) {
  // Titles and labels are compared in their localized form, so the language passed here must be
  // the one the record was read in. Otherwise nothing matches, and the result looks like a missing
  // row.
  for (const auto& section : s.sections) {
    if (section.title != l10n::localized(title, in)) continue;
    for (const auto& row : section.rows)
      if (row.key == l10n::localized(label, in)) return row.value;
  }
  return std::nullopt;
}

TEST(StatusSections, RowsInJapaneseAndEnglish) {
  struct Row {
    const char* title;
    const char* label;
    std::optional<std::string> ja, en;  // none: no such row
  };
  // The members are spliced into one JSON object. Several rows can be checked against a single
  // record, including rows that must be absent.
  struct Case {
    const char* members;
    std::vector<Row> rows;
  };
  const auto none = std::nullopt;
  // Numbers are not all cut the same way. 40.7 percent shows as 40 and 1234567.9 bytes as
  // 1,234,567, but 299.6 W rounds to 300. A setting of 40.5 layers shows as 40 yet is unverified,
  // because 40.5 is not in the validated list. A present but unusable value also blocks its
  // fallback: limits.context_tokens of "x" hides the outer 8192, and a null effective_power_w
  // hides power_w. For flags a number works like a boolean, 1 as true and 0 as false, while the
  // string "yes" does not count as true.
  const Case cases[] = {
      {R"("limits":{"context_tokens":32768,"max_tokens":4096})",
       {{"モデル", "コンテキスト", "32,768 token", "32,768 token"},
        {"モデル", "生成上限", "4,096 token", "4,096 token"},
        {"モデル", "入力上限", none, none}}},
      {R"("context_tokens":8192,"limits":{"context_tokens":"x"})", {{"モデル", "コンテキスト", none, none}}},
      {R"("context_tokens":8192,"model":"m","api":"http://a","candidate_client":"c")",
       {{"モデル", "コンテキスト", "8,192 token", "8,192 token"},
        {"モデル", "モデル", "m", "m"},
        {"モデル", "API", "http://a", "http://a"},
        {"モデル", "candidate", "c", "c"}}},
      {R"("limits":{"prompt_tokens":8192})",
       {{"モデル", "入力上限", "8,192 token（? byte）", "8,192 tokens (? bytes)"}}},
      {R"("limits":{"prompt_tokens":8192,"prompt_bytes":1234567.9,"context_tokens":1e300})",
       {{"モデル", "入力上限", "8,192 token（1,234,567 byte）", "8,192 tokens (1,234,567 bytes)"},
        {"モデル", "コンテキスト", none, none}}},
      {R"("amd_vram":{"total_bytes":25769803776})",
       {{"メモリ", "AMD VRAM", "全体 24.00 GiB", "Whole 24.00 GiB"}}},
      {R"("amd_vram":{"total_bytes":25769803776,"kv_bytes":536870912},"mac_memory":{"owner_footprint":"3 GB",
          "system_free_percent":40.7})",
       {{"メモリ", "AMD VRAM", "全体 24.00 GiB・KV 0.50 GiB", "Whole 24.00 GiB · KV 0.50 GiB"},
        {"メモリ", "Mac（owner）", "3 GB", "3 GB"},
        {"メモリ", "Mac 空き", "40%", "40%"}}},
      {R"("settings":{"amd_layers":40,"validated_amd_layers":[40,48]})",
       {{"割当と設定", "次回の割当", "40 層を eGPU（検証済み）", "40 layers on the eGPU (verified)"}}},
      {R"("settings":{"amd_layers":40,"validated_amd_layers":[48]})",
       {{"割当と設定", "次回の割当", "40 層を eGPU（未検証）", "40 layers on the eGPU (unverified)"}}},
      {R"("settings":{"amd_layers":40.5,"validated_amd_layers":[40,"48"]})",
       {{"割当と設定", "次回の割当", "40 層を eGPU（未検証）", "40 layers on the eGPU (unverified)"}}},
      {R"("settings":{"effective_power_w":null,"power_w":300})",
       {{"割当と設定", "GPU電力（次回）", none, none},
        {"割当と設定", "割当の範囲", "制限なし", "No limit"},
        {"割当と設定", "次回の割当", none, none}}},
      {R"("settings":{"power_w":299.6,"amd_layers_min":2,"amd_layers_max":60})",
       {{"割当と設定", "GPU電力（次回）", "300 W", "300 W"},
        {"割当と設定", "割当の範囲", "下限 2・上限 60", "Min 2 · Max 60"}}},
      {R"("settings":{"default_max_tokens":-1})",
       {{"割当と設定", "既定の生成上限", "残りコンテキストまで", "Up to the remaining context"}}},
      {R"("settings":{"default_max_tokens":4096,"draft_device":"amd","speculative_mode":"foo"})",
       {{"割当と設定", "既定の生成上限", "4,096 token", "4,096 token"},
        {"割当と設定", "次回の draft 配置", "AMD（eGPU）", "AMD (eGPU)"},
        {"割当と設定", "次回の候補生成", "不明", "Unknown"}}},
      {R"("settings":{"draft_device":"AMD"},"placement":{"amd_layers":30,"validated":1},
          "owner":{"speculative_mode":"off"})",
       {{"割当と設定", "次回の draft 配置", none, none},
        {"割当と設定", "実行中の割当", "30 層を eGPU（検証済み）", "30 layers on the eGPU (verified)"},
        {"割当と設定", "実行中の候補生成", "なし", "None"}}},
      {R"("owner":{"state":"ready","pid":123456,"pending":"unload"},"operation":"serve")",
       {{"owner", "pid", "123456", "123456"},
        {"owner", "状態", "ready", "ready"},
        {"owner", "処理中", "unload", "unload"},
        {"owner", "操作", "serve", "serve"}}},
      {R"("egpu":{"name":"R9700","gfx":"gfx1201","link":"TB5","thunderbolt":1},"dext":{"version":3,"ok":true},
          "power":{"launch_w":300,"rated_w":300.4})",
       {{"GPU", "GPU", "R9700 / gfx1201", "R9700 / gfx1201"},
        {"GPU", "接続", "TB5（Thunderbolt）", "TB5 (Thunderbolt)"},
        {"GPU", "DEXT", "v3・正常", "v3 · OK"},
        {"GPU", "電力上限", "要求 300 W・定格 300 W", "Requested 300 W · Rated 300 W"}}},
      {R"("egpu":{"gfx":"gfx1201"},"dext":{"version":3,"ok":"yes"})",
       {{"GPU", "GPU", "gfx1201", "gfx1201"}, {"GPU", "DEXT", "v3・不一致", "v3 · Mismatch"}}},
      {R"("session":{"requests":1234,"load_seconds":12.345,"getrows_all_match":0,
          "last":{"prompt_tokens":100,"generated_tokens":20,"finish":"stop","decode_tps":41.256,"ttft_s":0.5}})",
       {{"セッション", "リクエスト", "1,234 件", "1,234 items"},
        {"セッション", "ロード時間", "12.3 s", "12.3 s"},
        {"セッション", "GET_ROWS", "不一致", "Mismatch"},
        {"直近のリクエスト", "入力", "100 token（cache 0）", "100 tokens (cache 0)"},
        {"直近のリクエスト", "生成", "20 token（stop）", "20 token (stop)"},
        {"直近のリクエスト", "decode", "41.26 tok/s", "41.26 tok/s"},
        {"直近のリクエスト", "TTFT", "0.50 s", "0.50 s"}}},
      {R"("last_unload":{"unload":{},"rpc_release":"unconfirmed","tag":"t"},"retired":{"rpc_release":"confirmed"},
          "pending_releases":[{"node":"a"},{"x":1},{"node":"b"}])",
       {{"前回のunload", "結果", none, none},
        {"前回のunload", "ノードへの返却", "未確認（そのノードへの Load は再確認まで止まります）",
         "Unconfirmed (Loads on that node wait for a recheck)"},
        {"前回のunload", "復旧時のノード返却", "確認済み", "Confirmed"},
        {"前回のunload", "返却待ちのノード", "a、b", "a, b"},
        {"前回のunload", "tag", "t", "t"}}},
      {R"("last_unload":{"unload":{"gpu_reset":true,"stage":"x"}})",
       {{"前回のunload", "結果", R"(未完了 [gpu_reset: true, stage: "x"])",
         R"(Incomplete [gpu_reset: true, stage: "x"])"}}},
      {R"("last_unload":{"unload":{"model_unloaded":true,"dma_completed":1}})",
       {{"前回のunload", "結果", "checked unload 成功", "Checked unload succeeded"}}},
      {R"("last_error":"boom","host":"vm")",
       {{"記録", "last_error", "boom", "boom"}, {"記録", "ホスト", "vm", "vm"}}},
  };
  for (const auto& c : cases) {
    for (const l10n::UILanguage in : {l10n::UILanguage::ja, l10n::UILanguage::en}) {
      // The scope must be set before read(), since the record keeps finished strings and does not
      // translate them again later.
      LanguageScope scope(std::string(in.id()));
      const DailyStatus s = read(withHealth(c.members));
      for (const auto& row : c.rows)
        EXPECT_EQ(shown(s, row.title, row.label, in), in == l10n::UILanguage::ja ? row.ja : row.en)
            << c.members << " / " << row.label << " in " << in.id();
    }
  }
}

TEST(StatusSections, IntelUnloadCheckNeedsEveryCompletionKey) {
  LanguageScope ja("ja");
  // A record that passes. The cases below each change one member of a copy, so a refusal can be
  // traced to that member.
  const json intel = json::parse(R"({"gpu_family":"intel-b60","stage":"llama-intel-unload-released",
      "owner_generation":3,"gpu_reset":false,"model_unloaded":true,"contexts_stopped":true,"dma_completed":true,
      "transport_finalized":true,"process_exit_pending":true})");
  const auto result = [](const json& unload) {
    const DailyStatus s = read(json{{"health", "stopped"}, {"last_unload", {{"unload", unload}}}}.dump());
    // The placeholder keeps a missing row apart from an incomplete result, which starts with its
    // own text.
    return shown(s, "前回のunload", "結果", l10n::UILanguage::ja).value_or("<none>");
  };
  EXPECT_EQ(result(intel), "checked unload 成功");

  json withTrueGeneration = intel;
  // A boolean is not accepted as a generation number, although it would count as 1 elsewhere in
  // the status texts.
  withTrueGeneration["owner_generation"] = true;
  EXPECT_EQ(
      result(withTrueGeneration),
      "未完了 [contexts_stopped: true, dma_completed: true, gpu_family: \"intel-b60\", gpu_reset: false, "
      "model_unloaded: true, owner_generation: true, process_exit_pending: true, "
      "stage: \"llama-intel-unload-released\", transport_finalized: true]");

  const auto changed = [&intel](const char* key, json value) {
    json unload = intel;
    // A discarded value cannot come from ordinary JSON data, so it serves as the signal to remove
    // the key instead of setting it.
    if (value.is_discarded())
      unload.erase(key);
    else
      unload[key] = std::move(value);
    return unload;
  };
  const json missing(json::value_t::discarded);
  // The Intel check is stricter than the general one. A dma_completed of 1 passes for a plain
  // unload but not here, and gpu_reset has to be present and a real false, so 0 is refused. A
  // generation of 0 or one too large for an integer fails as well.
  for (const json& unload :
       {changed("gpu_reset", missing), changed("gpu_reset", 0), changed("dma_completed", 1),
        changed("owner_generation", 0), changed("owner_generation", 1e300), changed("gpu_family", "intel"),
        changed("stage", "complete")})
    EXPECT_TRUE(result(unload).starts_with("未完了 [")) << unload.dump();
  // A whole number written as a float still counts as a generation.
  EXPECT_EQ(result(changed("owner_generation", 3.0)), "checked unload 成功");
}

TEST(StatusSections, SectionsKeepTheirOrderAndSkipEmptyOnes) {
  LanguageScope ja("ja");
  // Health by itself adds neither a section nor a summary line.
  EXPECT_TRUE(read(withHealth("")).sections.empty());
  EXPECT_TRUE(read(withHealth("")).summary.empty());
  // The host comes first in the input but its section comes last, so the order is the reader's and
  // not the record's. The empty egpu and the session with an empty last give no section, while
  // settings holding just an unknown member still does.
  const DailyStatus s = read(withHealth(R"("host":"vm","limits":{"max_tokens":4096},"owner":{"state":"ready"},
      "settings":{"x":1},"egpu":{},"session":{"last":{}})"));
  std::vector<std::string> titles;
  for (const auto& section : s.sections) titles.push_back(section.title);
  EXPECT_EQ(titles, (Lines{"モデル", "割当と設定", "owner", "記録"}));
  // Whole sections are compared here, so an extra or missing row in the model section would show
  // up too.
  EXPECT_EQ(s.sections.front(), (DailyStatus::Section{"モデル", {{"生成上限", "4,096 token"}}}));
}

TEST(StatusSections, SummaryLines) {
  struct Case {
    const char* members;
    Lines ja, en;
  };
  // The VRAM line adds model and KV bytes: 1 GiB + 0.5 GiB gives 1.5 of 24.0. A kv_bytes of false
  // counts as 0 and gives 1.0, but leaving it out drops the line. The line for the last request
  // likewise vanishes without decode_tps, even when the other figures are there. An unusable
  // limits.context_tokens suppresses the context line instead of falling back to the outer value.
  const Case cases[] = {
      {R"("limits":{"context_tokens":32768,"max_tokens":4096})",
       {"context 32,768 token"},
       {"context 32,768 token"}},
      {R"("limits":{"context_tokens":"x"},"context_tokens":8192)", {}, {}},
      {R"("amd_vram":{"model_bytes":1073741824,"kv_bytes":536870912,"total_bytes":25769803776},
          "mac_memory":{"owner_footprint":"3 GB","system_free_percent":40})",
       {"VRAM 1.5 / 24.0 GiB・Mac 3 GB・空き 40%"},
       {"VRAM 1.5 / 24.0 GiB · Mac 3 GB · Free 40%"}},
      {R"("amd_vram":{"model_bytes":1073741824,"kv_bytes":false,"total_bytes":25769803776})",
       {"VRAM 1.0 / 24.0 GiB"},
       {"VRAM 1.0 / 24.0 GiB"}},
      {R"("amd_vram":{"model_bytes":1073741824,"total_bytes":25769803776})", {}, {}},
      {R"("context_tokens":4096,"session":{"requests":1234,"last":{"decode_tps":41.256,"ttft_s":0.5}})",
       {"context 4,096 token", "直近 41.3 tok/s・TTFT 0.50 s・1,234 件"},
       {"context 4,096 token", "Last 41.3 tok/s · TTFT 0.50 s · 1,234 items"}},
      {R"("session":{"requests":2,"last":{"ttft_s":0.5}})", {}, {}},
  };
  for (const auto& c : cases) {
    {
      // The braces end this scope before the English one starts. The record is read again for
      // English, because its summary is already text.
      LanguageScope ja("ja");
      EXPECT_EQ(read(withHealth(c.members)).summary, c.ja) << c.members;
    }
    LanguageScope en("en");
    EXPECT_EQ(read(withHealth(c.members)).summary, c.en) << c.members;
  }
}

TEST(StatusSections, CountsGroupAsTheLocaleDoes) {
  // Fractions are cut off, not rounded; rounding would give 1,234,568.
  const json big = 1234567.9;
  EXPECT_EQ(DailyStatus::count(&big), "1,234,567");
  const json negative = -32768;
  EXPECT_EQ(DailyStatus::count(&negative), "-32,768");
  const json small = 999;
  EXPECT_EQ(DailyStatus::count(&small), "999");
  // A boolean is taken as a number here, so true counts as 1, whereas a string of digits further
  // down is refused.
  const json yes = true;
  EXPECT_EQ(DailyStatus::count(&yes), "1");
  // Too large for an integer, so there is no count rather than a wrong one.
  const json huge = 1e300;
  EXPECT_EQ(DailyStatus::count(&huge), std::nullopt);
  const json word = "32768";
  EXPECT_EQ(DailyStatus::count(&word), std::nullopt);
  // A null pointer stands for an absent member and gives no text, which lets callers pass the
  // result of a lookup straight on.
  EXPECT_EQ(DailyStatus::count(nullptr), std::nullopt);

  const json tokens = 32768;
  // A published separator applies to later counts throughout the program. The empty one below is a
  // real setting that turns grouping off, not a return to the default.
  digit_grouping::publish("\u00a0");
  EXPECT_EQ(DailyStatus::count(&tokens), "32\u00a0768");
  digit_grouping::publish("");
  EXPECT_EQ(DailyStatus::count(&tokens), "32768");
  // Clearing brings the comma back. Without it, tests that run later in the same process would see
  // 32768 where they expect 32,768.
  digit_grouping::clear();
  EXPECT_EQ(DailyStatus::count(&tokens), "32,768");

  // 1.5 times 1073741824, so the two decimals come out exactly.
  const json gib = 1610612736;
  EXPECT_EQ(DailyStatus::gib(&gib), "1.50 GiB");
  const json rate = 2.345;
  EXPECT_EQ(DailyStatus::fixed(&rate, 1), "2.3");
  EXPECT_EQ(DailyStatus::fixed(&word, 1), std::nullopt);
  // Absent parts take their separator with them, so no stray slash is left. With no part present
  // the result is absent, not an empty string.
  EXPECT_EQ(DailyStatus::joined({std::nullopt, "a", std::nullopt, "b"}, "/"), "a/b");
  EXPECT_EQ(DailyStatus::joined({std::nullopt}, "/"), std::nullopt);
}

TEST(MenuLines, ProblemSummarySlotsAndAPI) {
  LanguageScope ja("ja");
  // The menu has four fixed summary slots, and those without a line are filled with a dash.
  const Lines dashes(4, "\u2014");
  // No status at all reads as no problem, the same text as for a healthy record without problems.
  const MenuLines nothing(std::nullopt);
  EXPECT_EQ(nothing.problem, "問題なし");
  EXPECT_EQ(nothing.summary, dashes);
  EXPECT_EQ(nothing.api, std::nullopt);

  struct Case {
    const char* status;
    std::string problem;
    Lines summary;
    std::optional<std::string> api;
  };
  // The API address depends on health and not on the problem list: a healthy record with a problem
  // keeps it, a degraded one loses it. Just the first problem is spelled out, and the others are
  // counted, so three problems give one text and "2 more".
  const Case cases[] = {
      {R"({"health":"healthy","limits":{"context_tokens":32768,"max_tokens":4096}})",
       "問題なし",
       {"context 32,768 token", "\u2014", "\u2014", "\u2014"},
       std::nullopt},
      {R"({"health":"healthy","api":"http://a","problems":["API listener not answering"]})",
       "\u2022 API が応答しません", dashes, "http://a"},
      {R"({"health":"degraded","api":"http://a","problems":["API listener not answering","b","c"]})",
       "\u2022 API が応答しません（他 2 件）", dashes, std::nullopt},
  };
  for (const auto& c : cases) {
    // The problem line is translated as well, so the record and the menu lines are both made while
    // the Japanese scope is active.
    const MenuLines lines(read(c.status));
    EXPECT_EQ(lines.problem, c.problem) << c.status;
    EXPECT_EQ(lines.summary, c.summary) << c.status;
    EXPECT_EQ(lines.api, c.api) << c.status;
  }

  LanguageScope en("en");
  // The problem "a" appears unchanged, unlike the listener message above, which has a translation.
  // Two problems leave one to count.
  EXPECT_EQ(MenuLines(read(R"({"health":"x","problems":["a","b"]})")).problem, "\u2022 a (1 more)");
}

}  // namespace
