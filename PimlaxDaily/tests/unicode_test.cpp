#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <unicode/unistr.h>

#include "unicode/blanks.h"
#include "unicode/graphemes.h"
#include "unicode/shown_names.h"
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
  // One U+FFFD per maximal ill-formed subpart.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xe3\x81\x82", "\u3042"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      // A truncated sequence is one subpart: one replacement.
      {"\xe3\x81"
       "c",
       "\uFFFD"
       "c"},
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xe2\x82\xac\xe2", "\u20AC\uFFFD"},
      // Overlong forms, surrogates and values past U+10FFFF end at their lead byte.
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\xbf", "\uFFFD\uFFFD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::decodeUtf8Lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, ReplacesAsIcuDoes) {
  // Every string of up to four bytes drawn from the bytes that start, continue
  // or break a sequence at each edge of the valid ranges.
  const unsigned char edges[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                 0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  const auto icu = [](const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
  };
  std::vector<std::string> strings{""};
  for (int length = 1; length <= 4; ++length) {
    const std::size_t shorter = strings.size();
    for (std::size_t i = 0; i < shorter; ++i)
      if (strings[i].size() == static_cast<std::size_t>(length - 1))
        for (const unsigned char e : edges) strings.push_back(strings[i] + static_cast<char>(e));
  }
  int differing = 0;
  for (const std::string& s : strings)
    if (unicode::decodeUtf8Lossy(s) != icu(s) && ++differing <= 5)
      ADD_FAILURE() << "differs from ICU on " << s;
  EXPECT_EQ(differing, 0);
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

namespace {

// Names from outside and how they show: the fault the names rule finds and the text a row shows.
TEST(ShownNames, EveryCharacterThatShowsAsNothingOrAsSomethingElse) {
  using unicode::ShownNameFault;
  struct Case {
    std::string name;
    ShownNameFault fault;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"plain", ShownNameFault::none, "plain"},
      {"caf\u00e9 e\u0301", ShownNameFault::none, "caf\u00e9 e\u0301"},
      {"\u0e20\u0e32\u0e29\u0e32", ShownNameFault::none, "\u0e20\u0e32\u0e29\u0e32"},
      {"\U0001F469\u200d\U0001F4BB", ShownNameFault::none, "\U0001F469\u200d\U0001F4BB"},
      {"\u2800a", ShownNameFault::none, "\u2800a"},
      // Blanks that no white-space property names, and marks with nothing to sit on.
      {"\u2800", ShownNameFault::invisible, "\\u{2800}"},
      {"\u2800\u2800", ShownNameFault::invisible, "\\u{2800}\\u{2800}"},
      {"\u0301", ShownNameFault::invisible, "\\u{301}"},
      {"\u20dd", ShownNameFault::invisible, "\\u{20dd}"},
      {"\u0301\u0308 ", ShownNameFault::invisible, "\\u{301}\\u{308}\\u{20}"},
      {"\ufff9", ShownNameFault::invisible, "\\u{fff9}"},
      {"\ufffa\ufffb", ShownNameFault::invisible, "\\u{fffa}\\u{fffb}"},
      {"\u3164", ShownNameFault::invisible, "\\u{3164}"},
      {"\u115f\u1160", ShownNameFault::invisible, "\\u{115f}\\u{1160}"},
      {"\uffa0", ShownNameFault::invisible, "\\u{ffa0}"},
      {"\u00ad", ShownNameFault::invisible, "\\u{ad}"},
      {"\x01", ShownNameFault::invisible, "\\u{1}"},
      {"\U000E0020", ShownNameFault::invisible, "\\u{e0020}"},
      // Controls that reorder what is drawn, anywhere in the name.
      {"<b>x</b> \u202eevil", ShownNameFault::bidiControl, "<b>x</b> \\u{202e}evil"},
      {"a\u202dz", ShownNameFault::bidiControl, "a\\u{202d}z"},
      {"\u2067x\u2069", ShownNameFault::bidiControl, "\\u{2067}x\\u{2069}"},
      {"left\u200fright", ShownNameFault::bidiControl, "left\\u{200f}right"},
      {"x\u061cy", ShownNameFault::bidiControl, "x\\u{61c}y"},
      {"two\u2028rows", ShownNameFault::lineBreak, "two\\u{2028}rows"},
      {"two\nrows", ShownNameFault::lineBreak, "two\\u{a}rows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::shownNameFault(c.name), c.fault) << c.name;
    EXPECT_EQ(unicode::shownAsHeld(c.name), c.shown) << c.name;
  }
}

// The service, the runtime tool and the application follow one table of names: what each refuses
// as showing as something else, a label from outside shows as held, and a valid name unchanged.
TEST(ShownNames, FollowTheSharedNamesTable) {
  using unicode::ShownNameFault;
  const std::map<std::string, ShownNameFault> shown = {{"bidi", ShownNameFault::bidiControl},
                                                       {"line_break", ShownNameFault::lineBreak},
                                                       {"invisible", ShownNameFault::invisible}};
  std::ifstream file(ZUNOR_CONFIGURATION_NAMES);
  const auto cases = nlohmann::json::parse(file);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c["name"];
    const auto fault = shown.find(c["fault"].get<std::string>());
    if (fault != shown.end()) {
      EXPECT_EQ(unicode::shownNameFault(name), fault->second) << c.dump();
      EXPECT_NE(unicode::shownAsHeld(name), name) << c.dump();
    } else if (c["fault"] == "none") {
      EXPECT_EQ(unicode::shownNameFault(name), ShownNameFault::none) << c.dump();
      EXPECT_EQ(unicode::shownAsHeld(name), name) << c.dump();
    }
  }
}

}  // namespace
