/*
 * Checks how text from outside is made fit to show: boundedText cleans and shortens it and tells
 * whether something was dropped, and shownText also hands the whole text to a log in that case.
 * The tests go from a table of single effects to broken UTF-8, then to messages of 2 MB, and end
 * with the log. The log is set for the whole process, so the test that installs one takes it out
 * again.
 */
#include "records/shown_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unicode/utf8.h"

namespace {

using records::boundedText;
using records::TextBound;

// A progress bar as a tool draws it: a state per carriage return, coloured.
std::string progressBar(std::size_t bytes) {
  std::string out;
  // The size is checked before each state is added, so the result may exceed the wanted bytes by
  // part of one state.
  for (int step = 0; out.size() < bytes; ++step)
    out += "\r\x1b[32m" + std::to_string(step % 100) + "%|##########          |\x1b[0m " +
           std::to_string(step) + "/20";
  return out;
}

// shortened is about lost content, not about cleaning: removed colours, controls and blank lines
// leave it false, while progress states overwritten by a carriage return set it.
struct ShownCase {
  const char* name;
  std::string raw;
  TextBound bound;
  std::string shown;
  bool shortened;
};

TEST(ShownText, MakesOutsideTextFitItsPlace) {
  const std::string big = progressBar(2 * 1024 * 1024) + "\r\x1b[1;31mdone: 20/20\x1b[0m\n";
  const std::string longLine(500, 'x');
  // A bound is characters, then lines, and the ellipsis counts as a character: 500 x under {10, 3}
  // become nine and "…". Four accented letters of two code points each, under a bound of 3, become
  // two and "…". Inputs holding a zero byte are given their length, or they would end there.
  const std::vector<ShownCase> cases = {
      {"plain text stays", "model loaded", {}, "model loaded", false},
      {"a trailing line feed goes", "model loaded\n", {}, "model loaded", false},
      {"CRLF ends lines", "one\r\ntwo\r\n", {}, "one\ntwo", false},
      {"carriage-return progress keeps its last state", "10%\r50%\r100%", {}, "100%", true},
      {"a return before the line feed keeps the state", "100%\r\n", {}, "100%", false},
      {"ANSI colours and cursor moves go",
       "\x1b[31merror\x1b[0m: \x1b[2Kgone\x1b(B",
       {},
       "error: gone",
       false},
      {"an OSC title goes up to BEL or ST",
       "\x1b]0;title\x07"
       "a\x1b]8;;u\x1b\\b",
       {},
       "ab",
       false},
      {"C1 CSI goes",
       "\xc2\x9b"
       "1mred",
       {},
       "red",
       false},
      {"controls go, a tab is a space", std::string("a\0b\x07\x08\tc\x7f\xc2\x85", 10), {}, "ab c", false},
      {"binary bytes show as replacement characters", "ok \xff\xfe\xc3", {}, "ok \uFFFD\uFFFD\uFFFD", false},
      {"blank lines and edge spaces go", "\n\n  first  \n \n\t\nsecond\n\n", {}, "first\nsecond", false},
      {"a long line is cut at the end", longLine, {10, 3}, "xxxxxxxxx…", true},
      {"or at the start where its end matters", "0123456789abc", {5, 3, TextBound::Keep::end}, "…9abc", true},
      {"lines beyond the bound go", "a\nb\nc\nd", {160, 2}, "a\nb", true},
      {"the last lines stay when the end matters",
       "a\nb\nc\nd",
       {160, 2, TextBound::Keep::end},
       "c\nd",
       true},
      {"characters are user-perceived ones", "e\u0301e\u0301e\u0301e\u0301", {3, 1}, "e\u0301e\u0301…", true},
      {"a 2 MB coloured progress message", big, {}, "done: 20/20", true},
      {"binary output",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\xff\xff",
                   12),
       {},
       "ELF\uFFFD\uFFFD",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = boundedText(c.raw, c.bound);
    EXPECT_EQ(shown.text, c.shown);
    EXPECT_EQ(shown.shortened, c.shortened);
  }
}

TEST(ShownText, ReplacesBrokenUtf8AsTheLibraryDoes) {
  // One U+FFFD per maximal ill-formed subpart, as everywhere else in the application.
  for (const std::string broken :
       {"\xe0\x80\xaf", "\xf0\x9f\x98", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe2\x82",
        "\xf0\x9f\x98\x80", "\x80\xbf", "\xe2\x82\xac\xe2", "\xf8\x88\x80\x80\x80"}) {
    // The letters on both sides show that decoding neither swallows the byte after a broken
    // sequence nor loses the one before it.
    const std::string text = "a" + broken + "z";
    EXPECT_EQ(boundedText(text).text, unicode::decodeUtf8Lossy(text)) << text;
  }
}

TEST(ShownText, BoundsEveryLargeMessage) {
  // Whatever arrives, the shown text holds at most the bound's characters
  // and lines, and carries no control character but the line feed.
  std::string noisy;
  for (int i = 0; noisy.size() < 2 * 1024 * 1024; ++i)
    noisy += (i % 7 == 0    ? "\r"
              : i % 11 == 0 ? "\n"
                            : "") +
             std::string("\x1b[3") + char('0' + i % 8) + "mword\xe3\x81\x82 ";
  for (const TextBound bound : {TextBound{}, TextBound{40, 1}, TextBound{160, 3, TextBound::Keep::end}}) {
    const auto shown = boundedText(noisy, bound);
    EXPECT_TRUE(shown.shortened);
    std::size_t scalars = 0, lines = 1;
    // Continuation bytes are skipped, so this counts code points. It runs over the whole text,
    // line feeds included: bound.characters limits all lines together, not each one. The unsigned
    // type keeps bytes from 0x80 up from comparing as negative.
    for (unsigned char c : shown.text) {
      if ((c & 0xC0) != 0x80) ++scalars;
      if (c == '\n') ++lines;
      EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    }
    EXPECT_LE(scalars, bound.characters);
    EXPECT_LE(lines, bound.lines);
    EXPECT_EQ(shown.text.find('\x1b'), std::string::npos);
  }
}

TEST(ShownText, LogsTheWholeTextOnlyWhenSomethingWasLeftOut) {
  std::vector<std::pair<std::string, std::string>> logged;
  records::setTextLog([&](std::string_view where, std::string_view whole) {
    logged.emplace_back(std::string(where), std::string(whole));
  });
  // Losing only the final line feed is no shortening, so nothing is logged.
  EXPECT_EQ(records::shownText("short\n", "imageMessage"), "short");
  EXPECT_TRUE(logged.empty());
  // The last state is 300 y and one replacement character, 301 in all, cut to 159 and the
  // ellipsis.
  const std::string whole = "step 1\rstep 2\r" + std::string(300, 'y') + "\xff";
  const std::string shown = records::shownText(whole, "imageMessage");
  EXPECT_EQ(records::shownText(whole, "imageMessage"), shown);  // published again: logged once
  // Removed before the checks, because the log refers to a local vector and a failed ASSERT would
  // leave the test at once.
  records::setTextLog({});
  EXPECT_EQ(shown, std::string(159, 'y') + "…");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "imageMessage");
  // The log gets the overwritten states too, but with the broken byte already replaced, so it is
  // valid UTF-8.
  EXPECT_EQ(logged[0].second, "step 1\rstep 2\r" + std::string(300, 'y') + "\uFFFD");
}

}  // namespace
