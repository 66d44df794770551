#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace

TEST(Utf8, CutsCountScalarValuesAndNeverSplitASequence) {
  // (text, count, first, last)
  struct Case {
    std::string text;
    std::size_t count;
    std::string first;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"abc", 2, "ab", "bc"},
      {"abc", 5, "abc", "abc"},
      {"abc", 0, "", ""},
      {"", 3, "", ""},
      {"é漢字😀", 2, "é漢", "字😀"},
      {"é漢字😀", 1, "é", "😀"},
      {"a\u26A0\uFE0E b", 3, "a\u26A0\uFE0E", "\uFE0E b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::firstScalars(c.text, c.count), c.first) << c.text << " " << c.count;
    EXPECT_EQ(unicode::lastScalars(c.text, c.count), c.last) << c.text << " " << c.count;
  }
}
