/*
 * Pins down the JSON helpers: comparison, member removal and insertion, error wording, two readers
 * and the writers. The strict reader yields a value or a message with line and column, while the
 * record reader yields a value or nothing. Both are compared with the library's own parser on the
 * same texts, and both stop at the same nesting depth. Results are mostly compared as dumped text,
 * because a dump shows member order as well as content.
 */
#include "base/json_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

using nlohmann::ordered_json;

// The library's own == would call 1 and 1.0 equal, would convert -1 and 18446744073709551615 to
// the same signed number, and for ordered objects would also compare member order. The table
// requires the opposite in each case; arrays still compare by position, and a null member differs
// from an absent one.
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

// Removal does not shift the later members: taking "b" out of a, b, c, d puts the last member in
// its place, giving a, d, c. Removing "c", by then the last, moves nothing, and an absent key
// returns false.
TEST(JsonForms, SwapRemoveMovesLastMemberIntoPlace) {
  auto obj = ordered_json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  ASSERT_TRUE(json_forms::swap_remove(obj, "b"));
  EXPECT_EQ(obj.dump(), R"({"a":1,"d":4,"c":3})");
  ASSERT_TRUE(json_forms::swap_remove(obj, "c"));
  EXPECT_EQ(obj.dump(), R"({"a":1,"d":4})");
  EXPECT_FALSE(json_forms::swap_remove(obj, "zz"));
}

TEST(JsonForms, ReaderRefusalTexts) {
  const std::vector<std::string> keys = {
      "v", "kind", "id", "op", "params", "expected_epoch", "expected_revision"};
  EXPECT_EQ(json_forms::missing_field("params"), "missing field `params`");
  EXPECT_EQ(json_forms::duplicate_field("id"), "duplicate field `id`");
  EXPECT_EQ(json_forms::unknown_field("by", keys),
            "unknown field `by`, expected one of `v`, `kind`, `id`, `op`, `params`, "
            "`expected_epoch`, `expected_revision`");
  // The wording depends on the count: one name stands alone, two are joined by "or", and longer
  // lists, as in the unknown-field message above, start with "one of". An empty list has its own
  // sentence.
  EXPECT_EQ(json_forms::one_of({"a"}), "`a`");
  EXPECT_EQ(json_forms::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(json_forms::one_of({}), "there are no fields");

  // Scalars are quoted with their value, but sequences and maps are named by kind only. A float
  // keeps its ".0", so 1.0 cannot be mistaken for the integer 1.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.0", "floating point `1.0`"},
      {"1.5", "floating point `1.5`"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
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

  // In order: empty input, an unclosed object, a trailing comma, text after the value, a byte that
  // is not UTF-8, and a literal broken off on the second line.
  const char* bad[] = {"", "{", "{\"a\":1,}", "[1] x", "\"\xFF\"", "{\"a\":\n  tru}"};
  for (const char* text : bad) {
    auto r = json_forms::read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_THAT(r.error(), ::testing::MatchesRegex(".+ at line [0-9]+ column [0-9]+")) << text;
    // The library starts its exception texts with "json.exception"; that prefix must not reach the
    // caller.
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
  }
  // Columns count from 1 and restart on each line: after two spaces, "tru" fills columns 3 to 5,
  // so the brace that breaks the literal is at 6.
  auto second_line = json_forms::read("{\"a\":\n  tru}");
  EXPECT_THAT(second_line.error(), ::testing::EndsWith("at line 2 column 6"));
}

// The parsed object can hold "id" just once, with the last value, so the separate key list is what
// reveals a repeat. The "id" nested inside "params" is not noted.
TEST(JsonForms, ReadNotesTopLevelKeysWithRepeats) {
  std::vector<std::string> keys;
  auto r = json_forms::read(R"({"id":"a","params":{"id":1},"id":"b"})", &keys);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "params", "id"}));
  EXPECT_EQ((*r)["id"], "b");
}

// The reader builds its values itself; they must be the library's own, key
// order and repeated keys (first place, last value) at every level included.
TEST(JsonForms, ReadBuildsTheLibrarysValue) {
  const char* texts[] = {
      R"({"z":{"y":[1,{"x":null,"w":[]}],"v":{}},"u":"t","s":[[],{}]})",
      R"({"a":{"k":1,"j":2},"b":[{"r":1,"q":2,"r":{"p":3}}],"a":{"i":"last"},"c":-1})",
      R"({"a":[1,2],"b":true,"a":{"n":1.5,"m":18446744073709551615}})",
      R"([{"d":1,"c":2,"d":3},[[["deep"]]],"s",-7,0.25,false,null])",
      R"("just text")",
      "12",
      "{}",
  };
  for (const char* text : texts) {
    auto r = json_forms::read(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r->dump(), ordered_json::parse(text).dump()) << text;
    auto record = json_forms::read_record(text);
    ASSERT_TRUE(record.has_value()) << text;
    EXPECT_EQ(record->dump(), ordered_json::parse(text).dump()) << text;
  }
}

// Adding keys keeps every member whole and in place, however often the
// object grows; an existing key keeps its place.
TEST(JsonForms, SlotAddsLastAndKeepsMembers) {
  ordered_json object;
  std::string expected = "{";
  for (int i = 0; i < 40; ++i) {
    // Keys run from k40 down to k1, so insertion order differs from numeric order and a sorted
    // object would fail the comparison.
    const std::string key = "k" + std::to_string(40 - i);
    // A hundred characters are too long for a string's inline buffer in common standard libraries,
    // so the members own heap memory while the object grows around them.
    json_forms::slot(object, key) = {{"text", std::string(100, static_cast<char>('a' + i % 26))}};
    expected += (i ? ",\"" : "\"") + key + "\":{\"text\":\"" +
                std::string(100, static_cast<char>('a' + i % 26)) + "\"}";
  }
  expected += "}";
  EXPECT_EQ(object.dump(), expected);
  json_forms::slot(object, "k40") = 1;
  EXPECT_EQ(object.begin().key(), "k40");
  EXPECT_EQ(object["k40"], 1);
  EXPECT_EQ(object.size(), 40u);
  // Asking for an absent key creates it with null at the end, so a mere lookup through slot
  // changes the object.
  EXPECT_TRUE(json_forms::slot(object, "new").is_null());
  EXPECT_EQ(std::prev(object.end()).key(), "new");
}

// A lone E9 byte is not valid UTF-8, and the library's dump throws on it by default. Both writers
// must instead put U+FFFD, the bytes EF BF BD, in its place.
TEST(JsonForms, WritersReplaceBytesThatAreNotUtf8) {
  const ordered_json value = {{"path", std::string("caf\xE9")}};
  EXPECT_EQ(json_forms::compact(value), "{\"path\":\"caf\xEF\xBF\xBD\"}");
  EXPECT_EQ(json_forms::pretty(value), "{\n  \"path\": \"caf\xEF\xBF\xBD\"\n}");
}

// The limit allows 127 open brackets; the 128th is refused where it stands, hence column 128
// however long the input is. In the string case, the escaped quote must not be taken for the end
// of the string, or the bracket after it would count as nesting.
TEST(JsonForms, ReadRefusesNestingDeeperThanTheLimit) {
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_forms::read(nest(127)).ok());
  auto deep = json_forms::read(nest(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_EQ(json_forms::read(nest(500'000)).error(), "recursion limit exceeded at line 1 column 128");
  // Brackets inside strings do not count, and an earlier fault is the one named.
  EXPECT_TRUE(json_forms::read("[\"" + std::string(300, '[') + "\\\"[\"]").ok());
  // The stray x at column 2 comes before the excess depth, so the message must name the x.
  auto early = json_forms::read("[x" + nest(200));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().find("recursion"), std::string::npos) << early.error();
  EXPECT_NE(early.error().find(" at line 1 column 2"), std::string::npos) << early.error();
}

// Journal lines are read by the library's own rules (a leading byte-order
// mark, a NUL byte as the end) under the same depth bound as every reader.
TEST(JsonForms, RecordReaderKeepsTheDepthBound) {
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_forms::read_record(nest(127)).has_value());
  EXPECT_FALSE(json_forms::read_record(nest(128)).has_value());
  EXPECT_FALSE(json_forms::read_record(nest(400'000)).has_value());
  // The enclosing object counts as a level too: 1 + 127 makes 128, one too many.
  EXPECT_FALSE(json_forms::read_record("{\"a\":" + nest(127) + "}").has_value());
  EXPECT_EQ(json_forms::read_record("\xEF\xBB\xBF{\"a\":1}").value(), ordered_json::parse(R"({"a":1})"));
  // The length 8 covers the seven bytes of the object and the NUL; the x lies outside the string.
  EXPECT_EQ(json_forms::read_record(std::string("{\"a\":1}\0x", 8)).value(),
            ordered_json::parse(R"({"a":1})"));
  // 1e999 is well-formed JSON but overflows a double, and the record is refused rather than given
  // an infinite value.
  for (const char* bad : {"", "{", "{\"a\":1} x", "{\"n\":1e999}"})
    EXPECT_FALSE(json_forms::read_record(bad).has_value()) << bad;
  // The strict reader takes no NUL byte at all.
  EXPECT_FALSE(json_forms::read(std::string("{\"a\":1}\0", 8)).ok());
}

// Nothing is converted between kinds: 1.0 is not a natural number, 1 is not true, and an array
// holding "x" is not the text "x". The full unsigned 64-bit range is accepted.
TEST(JsonForms, ValueReadersTakeOnlyTheirOwnKind) {
  const auto v = [](const char* text) { return ordered_json::parse(text); };
  EXPECT_EQ(json_forms::natural(v("0")), 0u);
  EXPECT_EQ(json_forms::natural(v("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(json_forms::natural(v("-1")), std::nullopt);
  EXPECT_EQ(json_forms::natural(v("1.0")), std::nullopt);
  EXPECT_EQ(json_forms::natural(v("\"1\"")), std::nullopt);
  EXPECT_TRUE(json_forms::is_true(v("true")));
  EXPECT_FALSE(json_forms::is_true(v("1")));
  EXPECT_FALSE(json_forms::is_true(v("\"true\"")));
  EXPECT_TRUE(json_forms::is_text(v("\"x\""), "x"));
  EXPECT_FALSE(json_forms::is_text(v("[\"x\"]"), "x"));
  ASSERT_NE(json_forms::text_of(v("\"x\"")), nullptr);
  // The pointer is dereferenced within the expression that parses the value, while that temporary
  // is still alive.
  EXPECT_EQ(*json_forms::text_of(v("\"x\"")), "x");
  EXPECT_EQ(json_forms::text_of(v("null")), nullptr);
}
