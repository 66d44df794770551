/*
 * Checks which UI language is in effect for a stored choice, a preferred-language list or the
 * environment, and how ids, titles and Apple language lists come out. The tests that need a given
 * choice set it through a LanguageScope and query UILanguage while that scope is alive. The
 * environment test clears the published preferences first and then changes process variables, so
 * its steps must stay in that order.
 */
#include <gtest/gtest.h>
#include <ostream>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "l10n/ui_language.h"
#include "language_scope.h"

namespace {

using l10n::UILanguage;

struct LanguageCase {
  const char* name;
  std::optional<std::string> stored;
  // Order matters: {"fr-FR", "ja-JP"} expects English, because the first entry decides and the
  // Japanese one behind it is not searched for.
  std::vector<std::string> preferred;
  UILanguage::Case expected;
};
// Listed by its name, not its bytes.
void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.name; }

class Shown : public testing::TestWithParam<LanguageCase> {};

TEST_P(Shown, PicksTheEffectiveLanguage) {
  const LanguageCase& c = GetParam();
  LanguageScope scope(c.stored, c.preferred);
  EXPECT_EQ(UILanguage::shown(), c.expected);
}

// "EN" matches no id, so that case falls through to the list, where "ja-JP" gives Japanese. The
// stored values "system" and "" fall through in the same way.
INSTANTIATE_TEST_SUITE_P(
    Choices, Shown,
    testing::Values(LanguageCase{"StoredEnglish", "en", {"ja-JP"}, UILanguage::en},
                    LanguageCase{"StoredJapanese", "ja", {"en-US"}, UILanguage::ja},
                    LanguageCase{"StoredChinese", "zh", {"en-US"}, UILanguage::zh},
                    LanguageCase{"NoChoiceJapanese", std::nullopt, {"ja-JP", "en-US"}, UILanguage::ja},
                    LanguageCase{"TraditionalChineseIsChinese", std::nullopt, {"zh-Hant-TW"}, UILanguage::zh},
                    LanguageCase{"FrenchIsEnglish", std::nullopt, {"fr-FR", "ja-JP"}, UILanguage::en},
                    LanguageCase{"EmptyListIsEnglish", std::nullopt, {}, UILanguage::en},
                    LanguageCase{"StoredSystemFollowsSystem", "system", {"zh-Hans"}, UILanguage::zh},
                    LanguageCase{"UpperCaseIsNoChoice", "EN", {"ja-JP"}, UILanguage::ja},
                    LanguageCase{"EmptyIsNoChoice", "", {"ja"}, UILanguage::ja},
                    LanguageCase{"PrefixTestIsCaseSensitive", std::nullopt, {"JA-jp"}, UILanguage::en}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UILanguage, IdsAreExactAndCaseSensitive) {
  for (UILanguage::Case c : UILanguage::allCases()) {
    const auto back = UILanguage::fromId(UILanguage(c).id());
    // Must be an ASSERT: it leaves the test before the next line dereferences an empty optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  // Ids match whole and untrimmed: "zh-Hans" leads to Chinese as a preferred language, yet it is
  // not an id.
  for (const char* other : {"EN", "", "zh-Hans", " en", "System"})
    EXPECT_FALSE(UILanguage::fromId(other)) << other;
  EXPECT_EQ(UILanguage::key, "uiLanguage");
}

TEST(UILanguage, TitlesAndAppleLanguages) {
  {
    LanguageScope scope("en");
    EXPECT_EQ(UILanguage(UILanguage::system).title(), "Match the system");
    // A language's title is in its own script whatever language is shown; the title of system is
    // translated.
    EXPECT_EQ(UILanguage(UILanguage::zh).title(), "简体中文");
  }
  {
    LanguageScope scope("zh");
    EXPECT_EQ(UILanguage(UILanguage::system).title(), "跟随系统");
    EXPECT_EQ(UILanguage(UILanguage::en).title(), "English");
    EXPECT_EQ(UILanguage(UILanguage::ja).title(), "日本語");
  }
  EXPECT_EQ(UILanguage(UILanguage::zh).appleLanguages(), std::vector<std::string>{"zh-Hans"});
  EXPECT_EQ(UILanguage(UILanguage::en).appleLanguages(), std::vector<std::string>{"en"});
  EXPECT_FALSE(UILanguage(UILanguage::system).appleLanguages());
}

// Without published preferences (tests, tools) the environment decides.
TEST(UILanguage, EnvironmentGivesThePreferredLanguages) {
  struct Env {
    const char* language;
    const char* lc_all;
    const char* lang;
    UILanguage::Case expected;
  };
  // A null leaves the variable unset. LANGUAGE beats LANG, and its first entry counts: "zh_TW:en"
  // gives Chinese over a Japanese LANG. LC_ALL also beats LANG, so German there gives English.
  const Env cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", UILanguage::ja},
      {"zh_TW:en", nullptr, "ja_JP.UTF-8", UILanguage::zh},
      {nullptr, "de_DE.UTF-8", "ja_JP.UTF-8", UILanguage::en},
      {nullptr, nullptr, "C", UILanguage::en},
      {nullptr, nullptr, nullptr, UILanguage::en},
  };
  l10n::clearLanguagePreferences();
  for (const Env& e : cases) {
    auto set = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("LANGUAGE", e.language);
    set("LC_ALL", e.lc_all);
    // No case sets this one, so a value inherited from the caller's shell must not reach the
    // lookup.
    unsetenv("LC_MESSAGES");
    set("LANG", e.lang);
    EXPECT_EQ(UILanguage::shown(), e.expected) << (e.lang ? e.lang : "-");
  }
  for (const char* name : {"LANGUAGE", "LC_ALL", "LANG"}) unsetenv(name);
}

}  // namespace
