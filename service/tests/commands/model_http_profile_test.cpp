#include "commands/model_http_profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

// Folds success, "no profile" and refusal into one string, so a single table column can hold any
// of the three.
std::string outcome(const ordered_json& profile) {
  auto result = model_http_profile::validate(profile);
  if (!result) return result.error();
  return result->is_null() ? "<none>" : result->dump();
}

// A profile whose compact text is exactly `bytes` long.
ordered_json sized(std::size_t bytes) {
  // The shell is 29 bytes with an empty string inside, so 32768 needs 32739 filler characters. The
  // requested size must be at least 29, or the subtraction wraps.
  const std::string shell = R"({"version":1,"chat":{"s":""}})";
  return {{"version", 1}, {"chat", {{"s", std::string(bytes - shell.size(), 'x')}}}};
}

// Version must be the integer 1: 1.0 and true are refused. NUL is looked for in keys and nested
// lists as well as in plain values.
TEST(ModelHttpProfile, Rules) {
  const std::string shape = "http_profile: version 1 with generation, chat and compatibility required";
  const std::string limit = "http_profile: no NUL and at most 32768 UTF-8 bytes";
  struct Case {
    ordered_json profile;
    std::string expected;
  } cases[] = {
      {nullptr, "<none>"},
      {ordered_json::object(), "<none>"},
      {{{"version", 1}}, R"({"version":1})"},
      {{{"version", 1}, {"compatibility", {{"a", 1}}}, {"generation", ordered_json::object()}},
       R"({"version":1,"compatibility":{"a":1},"generation":{}})"},
      {ordered_json::array(), "http_profile must be a JSON object"},
      {"{}", "http_profile must be a JSON object"},
      {{{"version", 2}}, shape},
      {{{"version", 1.0}}, shape},
      {{{"version", true}}, shape},
      {{{"chat", ordered_json::object()}}, shape},
      {{{"version", 1}, {"extra", ordered_json::object()}}, shape},
      {{{"version", 1}, {"chat", ordered_json::array()}}, "http_profile.chat must be an object"},
      {{{"version", 1}, {"generation", 1}}, "http_profile.generation must be an object"},
      {{{"version", 1}, {"compatibility", nullptr}}, "http_profile.compatibility must be an object"},
      {{{"version", 1}, {"chat", {{"s", std::string("a\0b", 3)}}}}, limit},
      {{{"version", 1}, {"chat", {{std::string("k\0", 2), 1}}}}, limit},
      {{{"version", 1}, {"chat", {{"list", {std::string("\0", 1)}}}}}, limit},
      {sized(32769), limit},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.profile), c.expected) << c.profile.dump();
  // One byte less than the refused row passes, so the limit is inclusive.
  EXPECT_EQ(outcome(sized(32768)).size(), 32768u);
}

}  // namespace
