/*
 * Exercises the text helpers behind messages and parsing: process status wording, cuts by bytes or
 * characters, UTF-8 checking and repair, debug quoting, strict decimal reading, hex, and splitting
 * on white space. Inputs are mostly spelled as raw bytes, so a case shows exactly where a
 * character starts, breaks off or is malformed.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

TEST(Text, MessageForms) {
  EXPECT_EQ(text::optional_text(std::nullopt), "None");
  EXPECT_EQ(text::optional_text(std::string("a\"b")), "Some(\"a\\\"b\")");
  EXPECT_EQ(text::list_text({"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(text::list_text({}), "[]");
  // A wait status holds the exit code in its second byte, so 3 << 8 is a normal exit with code 3.
  EXPECT_EQ(text::exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(text::signal_text(SIGKILL), "signal: 9 (SIGKILL)");
  // A number without a known signal name is printed alone.
  EXPECT_EQ(text::signal_text(200), "signal: 200");
}

// é occupies bytes 1 and 2. A two-byte cut would split it, so just "a" remains; a two-byte tail
// would begin on its second byte, so just "z" remains. Either result may therefore be shorter than
// the limit. Cutting by characters counts é as one.
TEST(Text, CutsKeepCharacterBoundaries) {
  const std::string text = "a\xC3\xA9z";  // a é z
  EXPECT_EQ(text::cut_bytes(text, 2), "a");
  EXPECT_EQ(text::cut_bytes(text, 3), "a\xC3\xA9");
  EXPECT_EQ(text::tail_bytes(text, 2), "z");
  EXPECT_EQ(text::cut_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(text::char_count(text), 3u);
}

// Besides stray and truncated bytes, the invalid cases are overlong forms (C0 AF, E0 80 AF), a
// surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80 80).
TEST(Text, Utf8Validity) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"plain", true},         {"\xC3\xA9", true},  {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
      {"\xC3", false},         {"\xC0\xAF", false}, {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {"\xE0\x80\xAF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, CoreDumpIsNamedAfterTheSignal) {
  // A wait status for SIGSEGV with the core flag (0x80) set.
  EXPECT_EQ(text::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(text::exit_status_text(SIGSEGV), "signal: 11 (SIGSEGV)");
}

// Indexes in the messages are byte offsets. A sequence cut short by the end of input is called
// incomplete, while the same bytes followed by x are invalid. ED A0 80 yields three replacements
// because A0 may not follow ED, so each byte is bad by itself.
TEST(Text, Utf8ValidationAndLossyDecoding) {
  struct Case {
    std::string bytes;
    std::string lossy;
    std::optional<std::string> error;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9", std::nullopt},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"end\xE2\x82", "end\xEF\xBF\xBD", "incomplete utf-8 byte sequence from index 3"},
      // Surrogates and overlong forms are invalid.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.bytes), c.lossy) << c.bytes;
    const auto checked = text::check_utf8(c.bytes);
    EXPECT_EQ(checked.ok() ? std::nullopt : std::optional(checked.error()), c.error) << c.bytes;
    EXPECT_EQ(text::valid_utf8(c.bytes), !c.error.has_value()) << c.bytes;
  }
}

TEST(Text, DebugQuoteEscapesWhatDoesNotPrint) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"plain model:7b", R"("plain model:7b")"},
      {"it's \"q\" \\", R"("it's \"q\" \\")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\xA8\xA1\xE5\x9E\x8B", "\"caf\xC3\xA9 \xE6\xA8\xA1\xE5\x9E\x8B\""},  // letters print
      {"e\xCC\x81", R"("e\u{301}")"},                                                        // combining mark
      {"a\xC2\xA0"
       "b\xE2\x80\xAF",
       R"("a\u{a0}b\u{202f}")"},                              // Zs
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")"},  // Cf
      {"\xEE\x80\x80", R"("\u{e000}")"},                      // Co
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},           // emoji prints
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},                 // Cf above BMP
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.text), c.quoted);
  // The explicit length carries the view past the NUL, which is written as \0 with the x after it.
  EXPECT_EQ(text::debug_quote(std::string_view("\t\r\n\0x", 5)), R"("\t\r\n\0x")");
  // The invalid byte is replaced first, and U+FFFD then prints as itself instead of as an escape.
  EXPECT_EQ(text::debug_quote("bad\xFF"), "\"bad\xEF\xBF\xBD\"");
}

// The whole text must be the number: spaces, a second sign, a bare sign or a hex prefix give no
// value. INT64_MIN is accepted although its magnitude does not fit a positive int64, so reading
// the digits first and negating afterwards would fail here.
TEST(Text, SignedDecimalTakesOneOptionalSign) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"123", 123},
      {"+123", 123},
      {"-123", -123},
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::signed_decimal(c.text), c.value) << '"' << c.text << '"';
}

// Bytes below 0x10 keep their leading zero, so the output is exactly twice the input length.
TEST(Text, LowerHexWritesTwoDigitsAByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(text::lower_hex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(text::lower_hex(bytes, 0), "");
}

// The no-break space U+00A0, the ideographic space U+3000 and the em space U+2003 separate or trim
// just like ASCII blanks. Runs of white space produce no empty tokens.
TEST(Text, WhiteSpaceIsUnicodeWhiteSpace) {
  EXPECT_EQ(text::tokens(" 123\ttag\u00A0registry_id=0x1\u3000\n"),
            (std::vector<std::string>{"123", "tag", "registry_id=0x1"}));
  EXPECT_TRUE(text::tokens(" \r\n").empty());
  EXPECT_EQ(text::trim("\u2003 66 \n"), "66");
}
