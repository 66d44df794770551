// A load's progress: the record read from the status's "load" value, its
// one-line label in Japanese and English, and its fraction.
#include <clocale>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "loading/load_progress.h"

using nlohmann::json;

namespace {

// json::parse throws on malformed text, so each case must be valid JSON; only its content may be
// wrong.
std::optional<LoadProgress> progressOf(const char* load) { return LoadProgress::make(json::parse(load)); }

TEST(LoadProgress, ReadsAnObjectWithAStage) {
  // A default-constructed json is null, which here stands for a status with no load.
  EXPECT_EQ(LoadProgress::make(json()), std::nullopt);
  EXPECT_EQ(progressOf("{}"), std::nullopt);
  EXPECT_EQ(progressOf(R"({"stage":5})"), std::nullopt);
  EXPECT_EQ(progressOf(R"(["llama"])"), std::nullopt);

  // Members of the wrong type are dropped one by one and leave their defaults. Only the stage
  // decides whether there is a record.
  LoadProgress bare;
  bare.stage = "x";
  EXPECT_EQ(progressOf(R"({"stage":"x","model":3,"elapsed_s":"12","amd_total":true,"mac_total":null})"),
            bare);

  // The values are positional and the four byte counts differ, so a swapped pair of keys would
  // show up as a failure.
  LoadProgress full{"m", "upload", 0.5, 12.4, 30, 1, 2, 3, 4};
  EXPECT_EQ(progressOf(R"({"model":"m","stage":"upload","upload":0.5,"elapsed_s":12.4,"expected_s":30,
                   "amd_done":1,"amd_total":2,"mac_done":3,"mac_total":4})"),
            full);
}

TEST(LoadProgress, LabelAndFraction) {
  struct Case {
    const char* load;
    const char *ja, *en;
    std::optional<double> fraction;
  };
  // Sizes are bytes over 2^30, and seconds are rounded, so 59.5 reads 60. The fraction comes from
  // the Radeon counts alone: 2147483648 of 8589934592 is 0.25. A missing amd_done counts as 0, a
  // missing or zero total gives no fraction, and a finished transfer stops at 0.99. Stages without
  // a translation, such as x, appear as they came.
  const Case cases[] = {
      {R"({"stage":"llama","amd_done":2147483648,"amd_total":8589934592,"elapsed_s":12.4,"expected_s":30})",
       "モデル読み込み・Radeon 2.0/8.0 GiB・12秒（前回 30秒）",
       "Model load · Radeon 2.0/8.0 GiB · 12 s (last 30 s)", 0.25},
      {R"({"stage":"x","mac_done":1073741824,"mac_total":4294967296})", "x・Mac 1.0/4.0 GiB・0秒",
       "x · Mac 1.0/4.0 GiB · 0 s", std::nullopt},
      {R"({"stage":"x","amd_total":10737418240,"elapsed_s":59.5})", "x・Radeon 0.0/10.0 GiB・60秒",
       "x · Radeon 0.0/10.0 GiB · 60 s", 0.0},
      {R"({"stage":"upload","amd_done":1073741824,"amd_total":1073741824,"mac_done":1073741824,
           "mac_total":1073741824})",
       "Radeonへ転送・Radeon 1.0/1.0 GiB・Mac 1.0/1.0 GiB・0秒",
       "Transfer to the Radeon · Radeon 1.0/1.0 GiB · Mac 1.0/1.0 GiB · 0 s", 0.99},
      {R"({"stage":"checks","amd_total":0})", "起動前チェック・Radeon 0.0/0.0 GiB・0秒",
       "Pre-start check · Radeon 0.0/0.0 GiB · 0 s", std::nullopt},
      // No stage told yet (a load the service started before its run told one): the time alone.
      {R"({"stage":""})", "0秒", "0 s", std::nullopt},
      // A negative count shows no progress.
      {R"({"stage":"x","amd_done":-5368709120,"amd_total":1073741824})", "x・Radeon -5.0/1.0 GiB・0秒",
       "x · Radeon -5.0/1.0 GiB · 0 s", 0.0},
      {R"({"stage":"owner"})", "owner起動・0秒", "Owner start · 0 s", std::nullopt},
      {R"({"stage":"admission"})", "GPU準備・0秒", "GPU preparation · 0 s", std::nullopt},
      {R"({"stage":"getrows"})", "GET_ROWS検査・0秒", "GET_ROWS check · 0 s", std::nullopt},
      {R"({"stage":"warmup","elapsed_s":1,"expected_s":2})", "warmup・1秒（前回 2秒）",
       "warmup · 1 s (last 2 s)", std::nullopt},
  };
  // One record is labelled in both languages, which shows that the text is made when label() is
  // called and is not stored at parsing.
  for (const auto& c : cases) {
    const auto progress = progressOf(c.load);
    // The lines below dereference the optional, so a missing record has to end the test here.
    ASSERT_TRUE(progress) << c.load;
    EXPECT_EQ(progress->fraction(), c.fraction) << c.load;
    {
      LanguageScope ja("ja");
      EXPECT_EQ(progress->label(), c.ja);
    }
    LanguageScope en("en");
    EXPECT_EQ(progress->label(), c.en);
  }
}

TEST(LoadProgress, FiguresIgnoreTheUsersLocale) {
  // Only where a locale with a decimal comma is installed.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // The call with nullptr above only asks for the current locale, and its answer is copied because
  // a later setlocale may overwrite that storage. A null result here means the locale is not
  // installed and nothing was changed.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  LanguageScope en("en");
  const auto label =
      progressOf(R"({"stage":"x","amd_done":1610612736,"amd_total":8589934592,"elapsed_s":12.6})")->label();
  // The label was built under the German locale. The old locale goes back before the check, so
  // that a failure cannot leave it changed for later tests. A locale-dependent format would have
  // written 1,5/8,0.
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(label, "x · Radeon 1.5/8.0 GiB · 13 s");
}

}  // namespace
