/*
 * Pins down the helpers for JSON values and message texts: strict comparison, strict reading with
 * a line and column, writing, quoting, and the handling of bytes that may not be UTF-8. The tests
 * are independent tables or short checks without shared state. Special characters are mostly
 * written as byte escapes, and a literal such as "a\xFF" "b" is split because a hex escape would
 * otherwise take in the next letter as another digit.
 */
#include "json_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdint>
#include <optional>

using nlohmann::ordered_json;

// The library's own == is too loose and too strict here: it takes 1 and 1.0 as equal, converts
// between signed and unsigned so that -1 matches 18446744073709551615, and compares the members of
// an ordered_json in order. This comparison keeps number kinds apart and ignores member order, but
// not array order.
TEST(JsonForms, EqualityIsKindStrictAndOrderFree) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"-1", "18446744073709551615", false},
      {"{\"a\":1,\"b\":[1,2]}", "{\"b\":[1,2],\"a\":1}", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":null}", "{}", false},
      {"\"x\"", "\"x\"", true},
      {"true", "1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_forms::equal(ordered_json::parse(c.a), ordered_json::parse(c.b)), c.equal)
        << c.a << " vs " << c.b;
}

TEST(JsonForms, SwapRemoveMovesLastMemberIntoPlace) {
  auto obj = ordered_json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  // The last member, d, fills the gap left by b, so the order becomes a, d, c. After that c is
  // itself the last, and removing it moves nothing.
  ASSERT_TRUE(json_forms::swap_remove(obj, "b"));
  EXPECT_EQ(obj.dump(), R"({"a":1,"d":4,"c":3})");
  ASSERT_TRUE(json_forms::swap_remove(obj, "c"));
  EXPECT_EQ(obj.dump(), R"({"a":1,"d":4})");
  EXPECT_FALSE(json_forms::swap_remove(obj, "zz"));
}

TEST(JsonForms, MessageForms) {
  EXPECT_EQ(json_forms::optional_text(std::nullopt), "None");
  EXPECT_EQ(json_forms::optional_text(std::string("a\"b")), "Some(\"a\\\"b\")");
  EXPECT_EQ(json_forms::list_text({"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(json_forms::list_text({}), "[]");
  // A wait status keeps the exit code in its second byte, so 3 << 8 is a normal exit with code 3.
  EXPECT_EQ(json_forms::exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(json_forms::signal_text(SIGKILL), "signal: 9 (SIGKILL)");
  // A number without a known signal name is shown alone.
  EXPECT_EQ(json_forms::signal_text(200), "signal: 200");
}

TEST(JsonForms, CutsKeepCharacterBoundaries) {
  // Four bytes but three characters. A cut at 2 bytes would split é, so it falls back to "a"; a
  // tail of 2 bytes would start inside é, so it moves on to "z". cut_chars counts characters, so
  // its 2 covers three bytes.
  const std::string text = "a\xC3\xA9z";  // a é z
  EXPECT_EQ(json_forms::cut_bytes(text, 2), "a");
  EXPECT_EQ(json_forms::cut_bytes(text, 3), "a\xC3\xA9");
  EXPECT_EQ(json_forms::tail_bytes(text, 2), "z");
  EXPECT_EQ(json_forms::cut_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(json_forms::char_count(text), 3u);
}

TEST(JsonForms, ReaderRefusalTexts) {
  const std::vector<std::string> keys = {"v", "kind", "id", "op", "params", "expected_epoch",
                                         "expected_revision"};
  EXPECT_EQ(json_forms::missing_field("params"), "missing field `params`");
  EXPECT_EQ(json_forms::duplicate_field("id"), "duplicate field `id`");
  EXPECT_EQ(json_forms::unknown_field("by", keys),
            "unknown field `by`, expected one of `v`, `kind`, `id`, `op`, `params`, "
            "`expected_epoch`, `expected_revision`");
  // The wording depends on the number of names: one stands alone, two are joined by "or", and the
  // seven above become a list after "one of".
  EXPECT_EQ(json_forms::one_of({"a"}), "`a`");
  EXPECT_EQ(json_forms::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(json_forms::one_of({}), "there are no fields");

  // Scalars other than null are shown with their value, and 1.0 keeps its fraction so that it
  // cannot pass for an integer. Arrays and objects are named by kind only.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"5", "integer `5`"},         {"-5", "integer `-5`"},       {"1.0", "floating point `1.0`"},
      {"1.5", "floating point `1.5`"}, {"\"a\\\"b\"", "string \"a\\\"b\""}, {"true", "boolean `true`"},
      {"null", "null"},             {"[1]", "sequence"},          {"{}", "map"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_forms::unexpected_text(ordered_json::parse(c.json)), c.text) << c.json;
  EXPECT_EQ(json_forms::invalid_type(ordered_json(7), "a string"),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(json_forms::at_position("expected value", 2, 7), "expected value at line 2 column 7");
}

TEST(JsonForms, ReadGivesValueOrPositionedMessage) {
  auto good = json_forms::read(" {\"b\":1,\"a\":[2]}\n");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->dump(), R"({"b":1,"a":[2]})");

  const char* bad[] = {"", "{", "{\"a\":1,}", "[1] x", "\"\xFF\"", "{\"a\":\n  tru}"};
  for (const char* text : bad) {
    auto r = json_forms::read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_THAT(r.error(), ::testing::MatchesRegex(".+ at line [0-9]+ column [0-9]+")) << text;
    // The library's own exception prefix must not reach the reader of the message.
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
  }
  // On the second line two blanks come first, then "tru" in columns 3 to 5, so the literal breaks
  // at the brace in column 6.
  auto second_line = json_forms::read("{\"a\":\n  tru}");
  EXPECT_THAT(second_line.error(), ::testing::EndsWith("at line 2 column 6"));
}

TEST(JsonForms, ReadNotesTopLevelKeysWithRepeats) {
  std::vector<std::string> keys;
  // The parsed object keeps a single "id" with the last value, so a repeat can only be seen in the
  // list of keys. The "id" inside params is not at the top level and is left out.
  auto r = json_forms::read(R"({"id":"a","params":{"id":1},"id":"b"})", &keys);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "params", "id"}));
  EXPECT_EQ((*r)["id"], "b");
}

TEST(JsonForms, Utf8Validity) {
  // A correct pattern of lead and continuation bytes is not enough: C0 AF and E0 80 AF are
  // overlong, ED A0 80 encodes a surrogate, and F4 90 80 80 lies above U+10FFFF.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"plain", true},          {"\xC3\xA9", true},         {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},          {"\xC3", false},            {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false}, {"\xE0\x80\xAF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_forms::valid_utf8(c.text), c.valid) << c.text;
}

TEST(JsonForms, CoreDumpIsNamedAfterTheSignal) {
  // A wait status for SIGSEGV with the core flag (0x80) set.
  EXPECT_EQ(json_forms::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  // The signal sits in the low seven bits, so the core flag changes only the ending of the text.
  EXPECT_EQ(json_forms::exit_status_text(SIGSEGV), "signal: 11 (SIGSEGV)");
}

TEST(JsonForms, Utf8ValidationAndLossyDecoding) {
  // The same two bytes E2 82 are reported in two ways: followed by "x" they are an invalid
  // sequence of 2 bytes, at the end of the text an incomplete one. In ED A0 80 the second byte may
  // not follow ED, so each byte is a fault of its own and gives its own U+FFFD.
  struct Case {
    std::string bytes;
    std::string lossy;
    std::optional<std::string> error;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9", std::nullopt},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", "invalid utf-8 sequence of 1 bytes from index 1"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"end\xE2\x82", "end\xEF\xBF\xBD", "incomplete utf-8 byte sequence from index 3"},
      // Surrogates and overlong forms are invalid.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_forms::lossy_utf8(c.bytes), c.lossy) << c.bytes;
    EXPECT_EQ(json_forms::utf8_error(c.bytes), c.error) << c.bytes;
    // The three functions have to agree: text is valid exactly when no error is named.
    EXPECT_EQ(json_forms::valid_utf8(c.bytes), !c.error.has_value()) << c.bytes;
  }
}

TEST(JsonForms, WritersReplaceBytesThatAreNotUtf8) {
  // E9 opens a three-byte sequence that never follows. The library's dump throws on such text by
  // default, so both writers have to replace it.
  const ordered_json value = {{"path", std::string("caf\xE9")}};
  EXPECT_EQ(json_forms::compact(value), "{\"path\":\"caf\xEF\xBF\xBD\"}");
  EXPECT_EQ(json_forms::pretty(value), "{\n  \"path\": \"caf\xEF\xBF\xBD\"\n}");
}

TEST(JsonForms, ReadRefusesNestingDeeperThanTheLimit) {
  // nest(3) gives "[[[]]]", so the depth is also the column of the innermost opening bracket. That
  // is why the 128th bracket is refused at column 128.
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_forms::read(nest(127)).ok());
  auto deep = json_forms::read(nest(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_EQ(json_forms::read(nest(500'000)).error(), "recursion limit exceeded at line 1 column 128");
  // Brackets inside strings do not count, and an earlier fault is the one named.
  EXPECT_TRUE(json_forms::read("[\"" + std::string(300, '[') + "\\\"[\"]").ok());
  // The x in column 2 is already wrong, so the parser's message must win over the depth reached
  // later.
  auto early = json_forms::read("[x" + nest(200));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().find("recursion"), std::string::npos) << early.error();
  EXPECT_NE(early.error().find(" at line 1 column 2"), std::string::npos) << early.error();
}

TEST(JsonForms, DebugQuoteEscapesWhatDoesNotPrint) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"plain model:7b", R"("plain model:7b")"},
      {"it's \"q\" \\", R"("it's \"q\" \\")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\xA8\xA1\xE5\x9E\x8B", "\"caf\xC3\xA9 \xE6\xA8\xA1\xE5\x9E\x8B\""},  // letters print
      {"e\xCC\x81", R"("e\u{301}")"},                                                          // combining mark
      {"a\xC2\xA0" "b\xE2\x80\xAF", R"("a\u{a0}b\u{202f}")"},                                // Zs
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},                                 // Zl, Zp
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")"},                                 // Cf
      {"\xEE\x80\x80", R"("\u{e000}")"},                                                       // Co
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                                            // emoji prints
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},                                                  // Cf above BMP
  };
  for (const auto& c : cases) EXPECT_EQ(json_forms::debug_quote(c.text), c.quoted);
  // The length is given because a C string would end at the NUL, before the x. These four control
  // characters have short escapes.
  EXPECT_EQ(json_forms::debug_quote(std::string_view("\t\r\n\0x", 5)), R"("\t\r\n\0x")");
  // The bad byte is first replaced by U+FFFD, which prints and so is not escaped.
  EXPECT_EQ(json_forms::debug_quote("bad\xFF"), "\"bad\xEF\xBF\xBD\"");
}

TEST(JsonForms, SignedDecimalTakesOneOptionalSign) {
  // INT64_MIN has to be read although its digits without the sign exceed INT64_MAX, so a reader
  // cannot parse them as a signed value and negate it afterwards. The same digits without a minus
  // overflow and give nullopt, not a clamped number.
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
  // The quotes make blanks and the empty text visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(json_forms::signed_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(JsonForms, LowerHexWritesTwoDigitsAByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Small bytes keep their leading zero, so the result has two digits for each byte: 0x0f gives
  // "0f".
  EXPECT_EQ(json_forms::lower_hex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(json_forms::lower_hex(bytes, 0), "");
}

TEST(JsonForms, ValueReadersTakeOnlyTheirOwnKind) {
  const auto v = [](const char* text) { return ordered_json::parse(text); };
  EXPECT_EQ(json_forms::natural(v("0")), 0u);
  // The full unsigned range is accepted, beyond what a signed 64-bit integer can hold.
  EXPECT_EQ(json_forms::natural(v("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(json_forms::natural(v("-1")), std::nullopt);
  // Nothing is converted: a whole number written as 1.0 is still a float and is refused.
  EXPECT_EQ(json_forms::natural(v("1.0")), std::nullopt);
  EXPECT_EQ(json_forms::natural(v("\"1\"")), std::nullopt);
  EXPECT_TRUE(json_forms::is_true(v("true")));
  EXPECT_FALSE(json_forms::is_true(v("1")));
  EXPECT_FALSE(json_forms::is_true(v("\"true\"")));
  EXPECT_TRUE(json_forms::is_text(v("\"x\""), "x"));
  EXPECT_FALSE(json_forms::is_text(v("[\"x\"]"), "x"));
  ASSERT_NE(json_forms::text_of(v("\"x\"")), nullptr);
  // The value made by v lives only to the end of its statement, so the pointer is used at once and
  // not kept.
  EXPECT_EQ(*json_forms::text_of(v("\"x\"")), "x");
  EXPECT_EQ(json_forms::text_of(v("null")), nullptr);
}
