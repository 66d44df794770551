// The model list's rows, read line by line from the `models` command's output.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/model_row.h"
#include "language_scope.h"

namespace {

struct Shown {
  std::string id, title, subtitle;
  bool registered, supported;
};

// Each line alone, with what it shows; no row when `row` is empty.
TEST(ModelRow, EachLineBecomesOneRowOrNone) {
  LanguageScope ja("ja");
  struct Case {
    const char* line;
    std::optional<Shown> row;
  };
  const Case cases[] = {
      {R"({"backend":"external","servable":true,"id":"x"})", std::nullopt},
      {R"({"id":"a","servable":true,"bytes":8589934592})", Shown{"a", "a", "8.0 GiB", true, true}},
      {R"({"id":"a","registered":true,"arch":"llama","quant":"Q4_K","bytes":1610612736,"backend":"metal"})",
       Shown{"a", "a", "llama · Q4_K · 1.5 GiB · Metal・画像", true, true}},
      {R"({"id":"a","servable":true,"arch":"","quant":"Q4"})", Shown{"a", "a", " · Q4", true, true}},
      {R"({"id":"a","servable":true,"supported":false,"bytes":true})", Shown{"a", "a", "", true, false}},
      {R"({"registered":false,"id":"y","gguf":"/m/f.gguf","parts":3})",
       Shown{"file:/m/f.gguf", "f.gguf", " · 3分割（未対応）", false, false}},
      {R"({"registered":false,"id":"y","gguf":"/m/f.gguf","parts":3,"registration_route":"streaming"})",
       Shown{"file:/m/f.gguf", "f.gguf", " · 3分割", false, true}},
      {R"({"gguf":"/m/f.gguf","parts":3,"registration_route":"streaming","supported":false})",
       Shown{"file:/m/f.gguf", "f.gguf", " · 3分割", false, false}},
      {R"({"gguf":"/m/f.gguf","parts":0})", Shown{"file:/m/f.gguf", "f.gguf", "", false, false}},
      {R"({"gguf":"/m/f.gguf","parts":1.9,"name":"F"})", Shown{"file:/m/f.gguf", "F", "", false, true}},
      // Too large for an integer: no count, so one part.
      {R"({"gguf":"/m/f.gguf","parts":1e300})", Shown{"file:/m/f.gguf", "f.gguf", "", false, true}},
      {R"({"gguf":"/m/f.gguf","parts":"3"})", Shown{"file:/m/f.gguf", "f.gguf", "", false, true}},
      {R"({"id":"y","servable":false})", std::nullopt},
      {R"({"servable":true,"gguf":5})", std::nullopt},
      {R"({"id":"qwen3.8-flash-next","servable":true,"gguf":"/p/X-qwen4exp-v050-Q4.GGUF"})",
       Shown{"qwen3.8-flash-next", "X-Q4", "", true, true}},
      {R"({"id":"qwen3.8-flash-next","servable":true,"gguf":"/p/X-qwen4exp-v050-Q4.bin"})",
       Shown{"qwen3.8-flash-next", "qwen3.8-flash-next", "", true, true}},
      {R"({"id":"qwen3.8-flash-next","servable":true,"gguf":"/p/qwen4exp"})",
       Shown{"qwen3.8-flash-next", "qwen3.8-flash-next", "", true, true}},
      {R"({"id":"qwen3.8-flash-next","servable":true})",
       Shown{"qwen3.8-flash-next", "qwen3.8-flash-next", "", true, true}},
      {R"({"id":"other","servable":true,"gguf":"/p/X-qwen4exp-v050.gguf"})",
       Shown{"other", "other", "", true, true}},
      {"   ", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"id":)", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{\"gguf\":\"/m/\xff.gguf\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rows = ModelRow::rows(c.line);
    ASSERT_EQ(rows.size(), c.row ? 1u : 0u) << c.line;
    if (!c.row) continue;
    EXPECT_EQ(rows[0].id, c.row->id) << c.line;
    EXPECT_EQ(rows[0].title, c.row->title) << c.line;
    EXPECT_EQ(rows[0].subtitle, c.row->subtitle) << c.line;
    EXPECT_EQ(rows[0].registered, c.row->registered) << c.line;
    EXPECT_EQ(rows[0].supported, c.row->supported) << c.line;
  }
}

TEST(ModelRow, SuffixesFollowTheLanguage) {
  LanguageScope en("en");
  const auto rows = ModelRow::rows(
      "{\"id\":\"m\",\"servable\":true,\"backend\":\"metal\"}\n"
      "{\"gguf\":\"/a.gguf\",\"parts\":2}\n"
      "{\"gguf\":\"/a.gguf\",\"parts\":2,\"registration_route\":\"streaming\"}\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].subtitle, " · Metal · image");
  EXPECT_EQ(rows[1].subtitle, " · 2 split (unsupported)");
  EXPECT_EQ(rows[2].subtitle, " · 2 shards");
}

TEST(ModelRow, LinesAreReadAloneAndKeepTheirOrder) {
  LanguageScope ja("ja");
  const auto rows = ModelRow::rows(
      "{\"id\":\"b\",\"registered\":true,\"added\":true,\"configuration_only\":true,\"backend\":\"metal\"}\n"
      "   \n\n[1]\n{\"id\":\n"
      "{\"gguf\":\"/m/d/\",\"source\":\"scan\",\"name\":7,\"configuration_only\":true,\"added\":true}\r\n"
      "{\"id\":\"b\",\"servable\":true}");
  ASSERT_EQ(rows.size(), 3u);

  ModelRow registered;
  registered.id = registered.title = "b";
  registered.registered = registered.added = registered.metal = registered.configurationOnly = true;
  registered.subtitle = " · Metal・画像";
  EXPECT_EQ(rows[0], registered);

  ModelRow file;
  file.id = "file:/m/d/";
  file.title = "d";
  file.source = "scan";
  file.path = "/m/d/";
  file.configurationOnly = true;
  EXPECT_EQ(rows[1], file) << "a file row is never added and has no name of another type";

  EXPECT_EQ(rows[2].id, "b") << "duplicates stay";
}

}  // namespace
