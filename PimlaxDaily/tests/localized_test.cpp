/*
 * Looks up interface texts by their Japanese key and compares the result with the expected string
 * in Japanese, English or Chinese. The parameterized cases call the lookup with an explicit
 * language, while the last test goes through the language choice set up by a LanguageScope. Two
 * further tests care about when the shared text table is built, so each runs its body in a child
 * process and reports through the exit code. Another walks the table itself to check its warning
 * rows.
 */
#include <gtest/gtest.h>
#include <ostream>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "l10n/l10n_table.h"
#include "l10n/localized.h"
#include "language_scope.h"

namespace {

using l10n::L;
using l10n::localized;
using l10n::UILanguage;

// One lookup with its expected text. The name also becomes the test's suffix, so it must be unique
// and made of characters GoogleTest allows there.
struct LookupCase {
  const char* name;
  UILanguage language;
  std::string key;
  std::vector<std::string> arguments;
  std::string expected;
};
// Listed by its name, not its bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, GivesTheTextInTheLanguage) {
  const LookupCase& c = GetParam();
  // These views borrow from the strings in the parameter, which outlives the test body, so no copy
  // is needed.
  std::vector<std::string_view> args(c.arguments.begin(), c.arguments.end());
  EXPECT_EQ(localized(c.key, c.language, args), c.expected);
}

// The warning sign is followed by the selector U+FE0E, which asks for text style. Both code points
// belong to the key, so a key typed without the selector would not match.
const std::string warn = "\u26A0\uFE0E";

// Markers are filled from left to right. With "a" and "b" for three markers, the third becomes
// empty and leaves "OS headroom )"; with "3" and "4" for one marker, the "4" is dropped. A key
// without a row serves as its own format, so its arguments are still filled in.
INSTANTIATE_TEST_SUITE_P(
    Table, Lookup,
    testing::Values(
        LookupCase{"RowInEnglish", UILanguage::en, "上限", {}, "Limits"},
        LookupCase{"RowWhoseChineseIsTheKey", UILanguage::zh, "上限", {}, "上限"},
        LookupCase{"JapaneseIsTheKey", UILanguage::ja, "%@ 件", {"3"}, "3 件"},
        LookupCase{"EnglishRowFilled", UILanguage::en, "%@ 件", {"3"}, "3 items"},
        LookupCase{"LiteralPercentAfterMarker", UILanguage::en, "空き %@%%", {"40"}, "Free 40%"},
        LookupCase{"ChineseLiteralPercent", UILanguage::zh, "空き %@%%", {"40"}, "空闲 40%"},
        LookupCase{"EscapedMarkerTakesNoArgument", UILanguage::en, "%%@", {"x"}, "%@"},
        LookupCase{"LonePercentAtEnd", UILanguage::en, "100%", {"x"}, "100%"},
        LookupCase{"OtherPercentSequence", UILanguage::en, "%d", {"x"}, "%d"},
        LookupCase{"FullWidthPercentIsText", UILanguage::en, "\uFF05@", {"x"}, "\uFF05@"},
        LookupCase{"CombiningMarkOnAtIsNoMarker", UILanguage::en, "%@\u0301", {"x"}, "%@\u0301"},
        LookupCase{"TooFewArguments",
                   UILanguage::en,
                   "%@（モデル %@ + OS の余裕 %@）",
                   {"a", "b"},
                   "a (model b + OS headroom )"},
        LookupCase{"TooManyArguments", UILanguage::en, "%@ 件", {"3", "4"}, "3 items"},
        LookupCase{"NoRowFallsBackWithArguments", UILanguage::en, "行のない鍵: %@", {"2"}, "行のない鍵: 2"},
        LookupCase{"Empty", UILanguage::en, "", {}, ""},
        LookupCase{"FragmentWithTrailingSpace",
                   UILanguage::en,
                   "次に測る割当: ",
                   {},
                   "Next assignments to measure: "},
        LookupCase{
            "FragmentWithoutTrailingSpaceHasNoRow", UILanguage::en, "次に測る割当:", {}, "次に測る割当:"},
        LookupCase{
            "SecondStageFormat", UILanguage::en, "%%.0f秒（前回 %%.0f秒）", {}, "%.0f s (last %.0f s)"},
        LookupCase{"WarningLineEnglish", UILanguage::en, warn + " %@：失敗\n", {"x"}, warn + " x: failed\n"},
        LookupCase{"WarningLineChinese", UILanguage::zh, warn + " %@：失敗\n", {"x"}, warn + " x：失败\n"},
        LookupCase{
            "WarningWithoutLineFeedHasNoRow", UILanguage::en, warn + " %@：失敗", {"x"}, warn + " x：失敗"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Row 398: the competing-process warning keeps its sign, selector and line feed.
TEST(Localized, LongWarningRowKeepsSignSelectorAndLineFeed) {
  const auto& table = l10n::l10nTable();
  std::size_t warnings = 0;
  for (const auto& [key, texts] : table) {
    if (!key.starts_with(warn)) continue;
    ++warnings;
    // The key and both translations must agree, because the sign and line feed are part of the
    // text in each language.
    for (std::string_view text : {key, texts.first, texts.second}) {
      EXPECT_TRUE(text.starts_with(warn)) << text;
      EXPECT_TRUE(text.ends_with("\n")) << text;
    }
  }
  // Without this count the test would pass on a table where no key starts with the sign, since the
  // loop would check nothing.
  EXPECT_EQ(warnings, 2u);
}

// These run in a freshly started copy of the test program ("threadsafe" death
// tests re-execute it), where no earlier test has built the table yet.
TEST(Localized, JapaneseLookupNeverBuildsTheTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool right = localized("上限", UILanguage::ja) == "上限" && !l10n::l10nTableIsBuilt();
        std::exit(right ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Localized, ConcurrentFirstLookupsAgree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::vector<std::string> results(8);
        for (std::size_t i = 0; i < results.size(); ++i) {
          // Each thread writes only its own element, and the vector keeps its size, so the results
          // need no lock. They are read after every thread has been joined.
          threads.emplace_back([&results, i] { results[i] = localized("上限", UILanguage::en); });
        }
        for (auto& t : threads) t.join();
        bool right = true;
        for (const auto& r : results) right = right && r == "Limits";
        std::exit(right ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(L, FollowsTheStoredChoice) {
  {
    // With no stored choice, the list of preferred languages decides, and its first entry is
    // Japanese.
    LanguageScope scope(std::nullopt, {"ja-JP", "en-US"});
    EXPECT_EQ(L("上限"), "上限");
  }
  {
    LanguageScope scope("en");
    EXPECT_EQ(L("上限"), "Limits");
    EXPECT_EQ(L("%@（モデル %@ + OS の余裕 %@）", "a", std::string("b")), "a (model b + OS headroom )");
  }
  {
    LanguageScope scope("zh");
    // The Chinese text equals the key here, so this line alone could not tell Chinese from
    // Japanese. The next expectation can.
    EXPECT_EQ(L("上限"), "上限");
    EXPECT_EQ(L("%@ 件", "3"), "3 项");
  }
}

}  // namespace
