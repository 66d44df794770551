#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unicode/blanks.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace {

std::vector<std::string> split(const std::string& text) {
  const auto views = unicode::graphemes(text);
  return {views.begin(), views.end()};
}

TEST(Graphemes, KeepUserPerceivedCharactersWhole) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split(""), V{});
  EXPECT_EQ(split("a%@"), (V{"a", "%", "@"}));
  EXPECT_EQ(split("e\u0301x"), (V{"e\u0301", "x"}));
  EXPECT_EQ(split("\r\n"), (V{"\r\n"}));
  EXPECT_EQ(split("\u26A0\uFE0E!"), (V{"\u26A0\uFE0E", "!"}));
  EXPECT_EQ(split("\U0001F1EF\U0001F1F5\U0001F468\u200D\U0001F469"),
            (V{"\U0001F1EF\U0001F1F5", "\U0001F468\u200D\U0001F469"}));
  EXPECT_EQ(split("日本\u3000語"), (V{"日", "本", "\u3000", "語"}));
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(unicode::decodeUtf8Lossy("plain ascii"), "plain ascii");
  EXPECT_EQ(unicode::decodeUtf8Lossy("\xe3\x81\x82"), "\u3042");
  EXPECT_EQ(unicode::decodeUtf8Lossy("a\xff"
                                     "b"),
            "a\uFFFD"
            "b");
  // A truncated sequence is one maximal subpart: one replacement.
  EXPECT_EQ(unicode::decodeUtf8Lossy("\xe3\x81"
                                     "c"),
            "\uFFFD"
            "c");
  EXPECT_EQ(unicode::decodeUtf8Lossy("\xc0\xaf"), "\uFFFD\uFFFD");
  EXPECT_EQ(unicode::decodeUtf8Lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// A text cut to its first and last `count` units by a pair of cuts.
struct CutCase {
  std::string text;
  std::size_t count;
  std::string first;
  std::string last;
};

using Cut = std::string (*)(std::string_view, std::size_t);

void expectCuts(const std::vector<CutCase>& cases, Cut first, Cut last) {
  for (const auto& c : cases) {
    EXPECT_EQ(first(c.text, c.count), c.first) << c.text << " " << c.count;
    EXPECT_EQ(last(c.text, c.count), c.last) << c.text << " " << c.count;
  }
}

}  // namespace

TEST(Utf8, CutsCountScalarValuesAndNeverSplitASequence) {
  expectCuts(
      {
          {"abc", 2, "ab", "bc"},
          {"abc", 5, "abc", "abc"},
          {"abc", 0, "", ""},
          {"", 3, "", ""},
          {"é漢字😀", 2, "é漢", "字😀"},
          {"é漢字😀", 1, "é", "😀"},
          {"a\u26A0\uFE0E b", 3, "a\u26A0\uFE0E", "\uFE0E b"},
      },
      unicode::firstScalars, unicode::lastScalars);
}

namespace {

// Cuts of shown texts count user-perceived characters: a flag or an accented
// letter written with a combining mark is one.
TEST(CharacterCuts, CountUserPerceivedCharacters) {
  const std::string flag = "\U0001F1EF\U0001F1F5";
  std::string flags100;
  for (int i = 0; i < 100; ++i) flags100 += flag;
  expectCuts(
      {
          {"abc", 2, "ab", "bc"},
          {"abc", 0, "", ""},
          {"", 3, "", ""},
          {"e\u0301xe\u0301", 2, "e\u0301x", "xe\u0301"},
          {"a\r\nb", 2, "a\r\n", "\r\nb"},
          {flags100, 160, flags100, flags100},
          {flags100, 1, flag, flag},
          {"bad \xff\xfe", 5, "bad \xff", "ad \xff\xfe"},
      },
      unicode::firstCharacters, unicode::lastCharacters);
}

TEST(WhiteSpaceTrim, TrimsUnicodeWhiteSpaceAndLineBreaks) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {" \t\n\r\v\fa b\n", "a b"},
      {"\u00A0\u3000\u2028\u2029\u0085x\u3000y\u00A0", "x\u3000y"},
      {"\u3000\u3000", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // a zero-width space is no white space
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::trimWhiteSpace(c.text), c.trimmed) << c.text;
}

}  // namespace
