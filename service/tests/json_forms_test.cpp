#include "json_forms.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

using nlohmann::ordered_json;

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
  EXPECT_EQ(json_forms::exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(json_forms::signal_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(json_forms::signal_text(200), "signal: 200");
}

TEST(JsonForms, CutsKeepCharacterBoundaries) {
  const std::string text = "a\xC3\xA9z";  // a é z
  EXPECT_EQ(json_forms::cut_bytes(text, 2), "a");
  EXPECT_EQ(json_forms::cut_bytes(text, 3), "a\xC3\xA9");
  EXPECT_EQ(json_forms::tail_bytes(text, 2), "z");
  EXPECT_EQ(json_forms::cut_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(json_forms::char_count(text), 3u);
}
