// The per-model HTTP profile: which texts are profiles, the editor's text of a
// stored one, and the lines that name changed versions.
#include <gtest/gtest.h>
#include <ostream>

#include "language_scope.h"
#include "records/model_http_profile.h"

using nlohmann::json;

namespace {

struct ProfileCase {
  const char* name;
  std::string text;
  std::optional<json> object;  // the profile, when valid
  std::string domain;          // else the error's domain
  int code = 0;                // and code (the reader's own errors: any)
};
// Listed by its name, not its bytes.
void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }

class ProfileObject : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileObject, ValidatesTheText) {
  const auto& c = GetParam();
  const auto got = ModelHTTPProfile::object(c.text);
  if (c.object) {
    ASSERT_TRUE(std::holds_alternative<json>(got)) << std::get<ModelHTTPProfile::Error>(got).description;
    EXPECT_EQ(std::get<json>(got), *c.object);
    EXPECT_EQ(ModelHTTPProfile::error(c.text), std::nullopt);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ModelHTTPProfile::Error>(got)) << std::get<json>(got);
  const auto& error = std::get<ModelHTTPProfile::Error>(got);
  EXPECT_EQ(error.domain, c.domain);
  if (c.domain == "ModelHTTPProfile") {
    EXPECT_EQ(error.code, c.code);
  }
  EXPECT_EQ(ModelHTTPProfile::error(c.text), error.description);
}

// A valid profile padded with spaces inside to exactly `bytes`.
std::string paddedProfile(std::size_t bytes) {
  const std::string head = R"({"version": 1)";
  return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

const std::string mine = "ModelHTTPProfile";

INSTANTIATE_TEST_SUITE_P(
    HttpProfile, ProfileObject,
    ::testing::Values(
        ProfileCase{"Blank", " \n\t\n ", json::object(), "", 0},
        ProfileCase{"EmptyText", "", json::object(), "", 0},
        // Unicode's white space and line breaks, not ASCII's only.
        ProfileCase{"UnicodeBlank", "\u3000\u00A0\u2028\u0085\u3000", json::object(), "", 0},
        ProfileCase{"NestedPastTheBound",
                    R"({"version":1,"chat":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}",
                    {},
                    mine,
                    1},
        ProfileCase{"EmptyObject", "{}", json::object(), "", 0},
        ProfileCase{"VersionOnly", R"({"version":1})", json{{"version", 1}}, "", 0},
        ProfileCase{"VersionAsFloat", R"({"version":1.0, "chat": {}})",
                    json{{"version", 1.0}, {"chat", json::object()}}, "", 0},
        ProfileCase{"LargestText", paddedProfile(32768), json{{"version", 1}}, "", 0},
        ProfileCase{
            "OneByteMoreOfTrailingSpace", R"({"version":1})" + std::string(32769 - 13, ' '), {}, mine, 1},
        ProfileCase{"List", "[]", {}, mine, 1}, ProfileCase{"BareScalarIsTheReadersError", "5", {}, "JSON"},
        ProfileCase{"BareTextIsTheReadersError", R"("x")", {}, "JSON"},
        ProfileCase{"SyntaxError", "{bad", {}, "JSON"},
        ProfileCase{"UnknownKey", R"({"version":1,"extra":{}})", {}, mine, 2},
        ProfileCase{"VersionTrue", R"({"version":true})", {}, mine, 2},
        ProfileCase{"VersionTwo", R"({"version":2})", {}, mine, 2},
        ProfileCase{"VersionText", R"({"version":"1"})", {}, mine, 2},
        ProfileCase{"VersionFraction", R"({"version":1.5})", {}, mine, 2},
        ProfileCase{"NoVersion", R"({"chat":{}})", {}, mine, 2},
        ProfileCase{"ChatAsText", R"({"version":1,"chat":"x"})", {}, mine, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ModelHTTPProfile, ExampleIsAValidProfileOfSixLines) {
  EXPECT_EQ(ModelHTTPProfile::example.size(), 325u);
  EXPECT_EQ(std::count(ModelHTTPProfile::example.begin(), ModelHTTPProfile::example.end(), '\n'), 5);
  EXPECT_EQ(ModelHTTPProfile::error(ModelHTTPProfile::example), std::nullopt);
}

TEST(ModelHTTPProfile, ErrorTextsFollowTheLanguage) {
  LanguageScope english("en");
  EXPECT_EQ(ModelHTTPProfile::error("[]"), "Enter a JSON object of at most 32 KB.");
  LanguageScope japanese("ja");
  EXPECT_EQ(ModelHTTPProfile::error(R"({"version":2})"),
            "version: 1 と generation・chat・compatibility の定義を指定してください。");
}

// A text the JSON reader refuses is described by where (line and column, in
// characters) and what, in the language shown, never in the reader's words.
TEST(ModelHTTPProfile, ReaderErrorsSayWhereAndWhatInTheLanguageShown) {
  struct Case {
    const char* language;
    std::string text, description;
  };
  const Case cases[] = {
      {"en", "{bad", "JSON line 1, column 2: A member name in double quotes is needed here."},
      // A token in the wrong place is shown where it starts.
      {"ja", "{\n  \"version\": 1\n  \"chat\": {}\n}", "JSON の 3 行 3 列：ここには「,」か「}」が必要です。"},
      {"en", "[1 true]", "JSON line 1, column 4: A “,” or “]” is needed here."},
      {"en", R"({"a" 1})", "JSON line 1, column 6: A “:” is needed here."},
      {"en", "[1,]", "JSON line 1, column 4: A value is needed here."},
      {"en", R"({"a":1} x)", "JSON line 1, column 9: There is more text after the JSON."},
      {"en", R"({"a": -})", "JSON line 1, column 8: A number is not valid."},
      {"en", "{\"a\": \"x\ny\"}",
       "JSON line 1, column 9: A string is not valid (no closing \", a line break or control character in "
       "it, "
       "or a wrong character after \\)."},
      {"en", "{", "JSON line 1, column 2: The JSON ends before it is complete."},
      {"en", "5", "JSON line 1, column 1: A JSON object starts with “{”."},
      // Columns count characters, not bytes.
      {"zh", "{\"版\": ほ}",
       "JSON 第 1 行第 7 列：无法识别的词。文字需用双引号括起来（其他值为 true、false、null 或数字）。"},
  };
  for (const auto& c : cases) {
    LanguageScope language(c.language);
    const auto got = ModelHTTPProfile::object(c.text);
    ASSERT_TRUE(std::holds_alternative<ModelHTTPProfile::Error>(got)) << c.text;
    const auto& error = std::get<ModelHTTPProfile::Error>(got);
    EXPECT_EQ(error.domain, "JSON") << c.text;
    EXPECT_EQ(error.description, c.description) << c.text;
  }
}

TEST(ModelHTTPProfile, FormattedIsSortedAndEmptyForNoProfile) {
  EXPECT_EQ(ModelHTTPProfile::formatted(json::object()), "");
  EXPECT_EQ(ModelHTTPProfile::formatted(nullptr), "");
  EXPECT_EQ(ModelHTTPProfile::formatted(json::array({1})), "");
  const std::string text =
      ModelHTTPProfile::formatted(json::parse(R"({"version":1,"chat":{"template":"a/b"}})"));
  EXPECT_EQ(text, "{\n  \"chat\": {\n    \"template\": \"a/b\"\n  },\n  \"version\": 1\n}");
}

TEST(ModelHTTPProfile, ChangesListEachDifferingVersion) {
  LanguageScope japanese("ja");
  EXPECT_EQ(ModelHTTPProfile::changes({{"model_sha256", "0123456789abcdef"}}, json::object()),
            std::vector<std::string>{"モデル 01234567 → 未記録"});
  const json binding = {{"model_sha256", "aa"}, {"llama_source_sha256", "bb"}};
  EXPECT_TRUE(ModelHTTPProfile::changes(binding, binding).empty());
  const json moved = {{"model_sha256", "aa"},
                      {"llama_source_sha256", "cccccccccc"},
                      {"pimlax_client_sha256", 5},
                      {"pimlax_core_sha256", "dd"}};
  EXPECT_EQ(ModelHTTPProfile::changes(binding, moved),
            (std::vector<std::string>{"llama bb → cccccccc", "zuNOR core 未記録 → dd"}));
  LanguageScope english("en");
  EXPECT_EQ(ModelHTTPProfile::changes(json::object(), {{"model_sha256", "ab"}}),
            std::vector<std::string>{"Model Not recorded → ab"});
}

}  // namespace
