#include <gtest/gtest.h>

#include <string>

#include "runtime/run_cli.h"
#include "temp_dir.h"

namespace {

// The generator guards the hand-edited data file: each broken rule stops the
// build with the row and the reason.
struct GeneratorCase {
  const char* name;
  std::string table;        // the data file
  std::string untranslated; // the list of keys that must have no row
  std::string reason;       // empty: accepted
};

class Generator : public testing::TestWithParam<GeneratorCase> {};

TEST_P(Generator, ChecksTheDataFile) {
  const GeneratorCase& c = GetParam();
  TempDir dir;
  const std::string table = dir.write("table.jsonl", c.table);
  const std::string untranslated = dir.write("untranslated.json", c.untranslated);
  const DailyCLI generator{"/usr/bin/python3", PIMLAX_TEXT_TABLE_GENERATOR, std::nullopt, false};
  const auto result = runCLI(generator, {table, untranslated, dir / "out.cpp"}, {}, 20.0);
  if (c.reason.empty()) {
    EXPECT_EQ(result, (CommandResult{0, ""}));
    return;
  }
  EXPECT_NE(result.code, 0);
  EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
}

const std::string ok1 = R"({"row": 1, "key": "上限", "en": "Limits", "zh": "上限"})" "\n";

INSTANTIATE_TEST_SUITE_P(
    Rules, Generator,
    testing::Values(
        GeneratorCase{"Accepted",
                      ok1 + R"({"row": 2, "key": "空き %@%%", "en": "Free %@%%", "zh": "空闲 %@%%"})" "\n" +
                          R"({"row": 3, "key": "外部 API", "en": null, "zh": null})" "\n" +
                          R"({"row": 4, "key": null, "en": null, "zh": null, "about": "a notice"})" "\n",
                      "[]", ""},
        GeneratorCase{"RepeatedKey", ok1 + R"({"row": 2, "key": "上限", "en": "Max", "zh": "上限"})" "\n", "[]",
                      "key repeated"},
        GeneratorCase{"RowNumberGap", ok1 + R"({"row": 3, "key": "保存", "en": null, "zh": null})" "\n", "[]",
                      "row number 3, expected 2"},
        GeneratorCase{"OnlyOneText", R"({"row": 1, "key": "保存", "en": "Save", "zh": null})" "\n", "[]",
                      "give both"},
        GeneratorCase{"MarkerLost", R"({"row": 1, "key": "%@ 件", "en": "items", "zh": "%@ 项"})" "\n", "[]",
                      "'en' carries other placeholders"},
        GeneratorCase{"OtherPercentSequence", R"({"row": 1, "key": "%d 件", "en": "%d items", "zh": "%d 项"})" "\n",
                      "[]", "starts neither"},
        GeneratorCase{"UntranslatedKeyGotARow", ok1, R"(["上限"])", "shown in Japanese in every language"},
        GeneratorCase{"NotJson", "{row: 1}\n", "[]", "not JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
