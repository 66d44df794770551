/*
 * Compares a JSON writer with the exact text Python's json.dumps gives, covering compact and
 * indented layout, key sorting and ASCII-only string escapes. Floats are the exception: the writer
 * returns an error for them.
 */
#include "base/pyjson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

// Folds both outcomes into one string, so a failed write shows up in a comparison as its message;
// partial output is dropped.
std::string write(const ordered_json& value, std::optional<unsigned> indent, bool sort_keys) {
  std::string out;
  auto written = pyjson::write(value, indent, sort_keys, 0, out);
  return written ? out : "error: " + written.error();
}

// Expected texts are what Python's json.dumps prints for the same values.
TEST(Pyjson, MatchesPythonDumps) {
  const auto value = ordered_json::parse(R"({"b": [1, true, null], "a": {}, "c": []})");
  // No indent means one line, with a space after each comma and colon.
  EXPECT_EQ(write(value, std::nullopt, true), R"({"a": {}, "b": [1, true, null], "c": []})");
  EXPECT_EQ(write(value, std::nullopt, false), R"({"b": [1, true, null], "a": {}, "c": []})");
  EXPECT_EQ(write(value, 2u, true),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    true,\n    null\n  ],\n  \"c\": []\n}");
  // Indent 0 is not the same as no indent: each item still gets its own line, with no leading
  // spaces.
  EXPECT_EQ(write(ordered_json::parse(R"({"z": {"k": [1, {"q": "é\t"}]}})"), 0u, false),
            "{\n\"z\": {\n\"k\": [\n1,\n{\n\"q\": \"\\u00e9\\t\"\n}\n]\n}\n}");
  EXPECT_EQ(write(ordered_json::parse("[-5, 18446744073709551615, false]"), std::nullopt, false),
            "[-5, 18446744073709551615, false]");
  EXPECT_EQ(write(ordered_json::parse(R"({"é": 1, "z": 2, "a": 3})"), std::nullopt, true),
            R"({"a": 3, "z": 2, "\u00e9": 1})");
}

TEST(Pyjson, FloatsAreRefused) {
  std::string out;
  auto written = pyjson::write(ordered_json::parse(R"([1, 2.5])"), std::nullopt, false, 0, out);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "float in Python-formatted JSON (not supported)");
  EXPECT_EQ(write(ordered_json::parse("1.0"), std::nullopt, false),
            "error: float in Python-formatted JSON (not supported)");
}

TEST(Pyjson, StringEscapes) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"plain / text ~", R"("plain / text ~")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"\xC3\xA9", R"("\u00e9")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"bad\xFFz", R"("bad\ufffdz")"},
  };
  for (const auto& c : cases) {
    std::string out;
    pyjson::string(c.text, out);
    EXPECT_EQ(out, c.written);
  }
}

}  // namespace
