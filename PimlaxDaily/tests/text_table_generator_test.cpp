/*
 * Runs the table generator script as a child process under Python and judges it from outside, by
 * its exit code, its output and the C++ file it writes. Each test puts a table of JSON lines, and
 * for the lookup tests a small source tree, into a fresh temporary directory and passes the paths
 * on the command line. An accepted run must end with code 0 and print nothing, while a refused one
 * must end with another code and print the expected reason. The table cases, the filling of the
 * domain and the scan of source files are checked in that order, sharing a few ready-made rows.
 */
#include <gtest/gtest.h>
#include <ostream>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/run_cli.h"
#include "temp_dir.h"

namespace {

// The generator guards the hand-edited data file: each broken rule stops the
// build with the row and the reason.
struct GeneratorCase {
  // Becomes the end of the gtest test name, so it must be unique among the cases and hold just
  // letters, digits or underscores.
  const char* name;
  std::string table;                             // the data file
  // Searched for as a piece of the output, so a case states the telling words and not the whole
  // message.
  std::string reason;                            // empty: accepted
  // A case that leaves this out gets the default domain, which does no harm to tables without a
  // template row.
  std::string domain = "community.example.org";  // empty: no --community-domain
};
// Listed by its name, not its bytes.
void PrintTo(const GeneratorCase& c, std::ostream* out) { *out << c.name; }

// Writes the table into the caller's directory and runs the script with the table's path first and
// the output path second. The directory belongs to the caller so that out.cpp can still be read
// after the run.
CommandResult runGenerator(const TempDir& dir, const std::string& table, const std::string& domain) {
  std::vector<std::string> args{dir.write("table.jsonl", table), dir / "out.cpp"};
  // An empty domain drops the option together with its value, which is how TemplateWithoutDomain
  // gets a run that names no domain at all.
  if (!domain.empty()) args.insert(args.end(), {"--community-domain", domain});
  const DailyCLI generator{"/usr/bin/python3", PIMLAX_TEXT_TABLE_GENERATOR, std::nullopt, false};
  return runCLI(generator, args, {}, 20.0);
}

// gtest registers the parameterised cases as "Rules/Generator", so the plain tests under
// "Generator" further down form a suite of their own.
class Generator : public testing::TestWithParam<GeneratorCase> {};

TEST_P(Generator, ChecksTheDataFile) {
  const GeneratorCase& c = GetParam();
  TempDir dir;
  const auto result = runGenerator(dir, c.table, c.domain);
  // Accepted cases must return here: an empty reason is found at position 0 of any output, so the
  // search below would prove nothing.
  if (c.reason.empty()) {
    EXPECT_EQ(result, (CommandResult{0, ""}));
    return;
  }
  // The exact code is left open. The reason is checked as well because a script that crashes also
  // ends with a non-zero code.
  EXPECT_NE(result.code, 0);
  EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
}

// A valid first row with its line feed. Rows are numbered without gaps from 1, so whatever a case
// appends starts at row 2.
const std::string ok1 = R"({"row": 1, "key": "上限", "en": "Limits", "zh": "上限"})"
                        "\n";
// A template row numbered 2, so it has to follow ok1. The literals join into one line of JSON,
// with the line feed at its end alone.
const std::string community =
    R"({"row": 2, "key": "{community_domain}の記録", "en": "Records on {community_domain}", )"
    R"("zh": "{community_domain} 的记录", "template": true, "constant": "recordsKey"})"
    "\n";

// Refused cases are built so that the rule in question shows. OtherPercentSequence has the same
// "%d" in all three texts, so the markers agree and just the kind of sequence is wrong.
// FilledKeyRepeated has the key "example.org" in row 1 and "{community_domain}" in row 2; with the
// domain example.org both become "example.org", so repeats must be looked for after filling.
INSTANTIATE_TEST_SUITE_P(
    Rules, Generator,
    testing::Values(
        GeneratorCase{"Accepted",
                      ok1 +
                          R"({"row": 2, "key": "空き %@%%", "en": "Free %@%%", "zh": "空闲 %@%%"})"
                          "\n" +
                          R"({"row": 3, "key": "外部 API", "en": null, "zh": null})"
                          "\n" +
                          R"({"row": 4, "key": null, "en": null, "zh": null, "about": "a notice"})"
                          "\n",
                      ""},
        GeneratorCase{"RepeatedKey",
                      ok1 + R"({"row": 2, "key": "上限", "en": "Max", "zh": "上限"})"
                            "\n",
                      "key repeated"},
        GeneratorCase{"RowNumberGap",
                      ok1 + R"({"row": 3, "key": "保存", "en": null, "zh": null})"
                            "\n",
                      "row number 3, expected 2"},
        GeneratorCase{"OnlyOneText",
                      R"({"row": 1, "key": "保存", "en": "Save", "zh": null})"
                      "\n",
                      "give both"},
        GeneratorCase{"MarkerLost",
                      R"({"row": 1, "key": "%@ 件", "en": "items", "zh": "%@ 项"})"
                      "\n",
                      "'en' carries other placeholders"},
        GeneratorCase{"OtherPercentSequence",
                      R"({"row": 1, "key": "%d 件", "en": "%d items", "zh": "%d 项"})"
                      "\n",
                      "starts neither"},
        GeneratorCase{"NotJson", "{row: 1}\n", "not JSON"}, GeneratorCase{"Template", ok1 + community, ""},
        GeneratorCase{"TemplateWithoutDomain", ok1 + community, "needs --community-domain", ""},
        GeneratorCase{"DomainWithQuote", ok1 + community, "not a lower-case domain name", "a\".example.org"},
        GeneratorCase{"DomainWithPercent", ok1 + community, "not a lower-case domain name",
                      "100%.example.org"},
        GeneratorCase{"DomainOneLabel", ok1 + community, "not a lower-case domain name", "localhost"},
        GeneratorCase{
            "TemplateTextWithoutSlot",
            ok1 +
                R"({"row": 2, "key": "{community_domain}の記録", "en": "Records", "zh": "{community_domain} 的记录", "template": true})"
                "\n",
            "each with {community_domain}"},
        GeneratorCase{
            "OtherSlot",
            ok1 +
                R"({"row": 2, "key": "{community_domain}{site}", "en": "{community_domain}{site}", "zh": "{community_domain}{site}", "template": true})"
                "\n",
            "a slot other than"},
        GeneratorCase{"SlotInPlainRow",
                      ok1 + R"({"row": 2, "key": "{community_domain}の記録", "en": "Records", "zh": "记录"})"
                            "\n",
                      "braces in a row that is not a template"},
        GeneratorCase{
            "FilledKeyRepeated",
            std::string(R"({"row": 1, "key": "example.org", "en": "x", "zh": "x"})"
                        "\n") +
                R"({"row": 2, "key": "{community_domain}", "en": "{community_domain}", "zh": "{community_domain}", "template": true})"
                "\n",
            "key repeated", "example.org"},
        GeneratorCase{"ConstantNotAnIdentifier",
                      R"({"row": 1, "key": "上限", "en": "Limits", "zh": "上限", "constant": "limits key"})"
                      "\n",
                      "C++ identifier"},
        GeneratorCase{
            "ConstantRepeated",
            std::string(R"({"row": 1, "key": "上限", "en": "Limits", "zh": "上限", "constant": "limitsKey"})"
                        "\n") +
                R"({"row": 2, "key": "保存", "en": "Save", "zh": "保存", "constant": "limitsKey"})"
                "\n",
            "constant limitsKey repeated"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A file that can't be opened gives an empty string, so a missing out.cpp shows up as a failed
// search in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The domain option reaches the template row and the constant that code looks
// the row up with, together: another domain changes both.
TEST(Generator, FillsTheDomainIntoTheRowAndItsConstant) {
  // With two domains, a generator that had one of them built in would fail on the other.
  for (const std::string domain : {"community.example.org", "records.example.net"}) {
    TempDir dir;
    ASSERT_EQ(runGenerator(dir, ok1 + community, domain), (CommandResult{0, ""}));
    const std::string out = readFile(dir / "out.cpp");
    const std::string key = "\"" + domain + "の記録\"";
    // This search and the next match the generated code character by character, so a change to the
    // generator's spacing or declaration must be made here too. For records.example.net the
    // constant's value is "records.example.netの記録", the same text as the row's key.
    EXPECT_NE(out.find("const std::string_view recordsKey = " + key + ";"), std::string::npos) << out;
    EXPECT_NE(out.find("{" + key + ", \"Records on " + domain + "\", \"" + domain + " 的记录\"}"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("{community_domain}"), std::string::npos) << out;
  }
}

// Every key the code looks up in place has a row, so that no window shows a
// Japanese text in another language; anything else stops the build and names
// the place. Files under a "tests" folder are not looked at.
TEST(Generator, ChecksTheKeysTheCodeLooksUp) {
  struct Case {
    const char* name;
    std::string code;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a key with a row", "auto a = l10n::L(\"上限\");\nauto b = L( \"上限\", n);\n", ""},
      {"a key split over literals", "auto a = l10n::L(\"上\"\n    \"限\");\n", ""},
      {"an escaped line break", "auto a = l10n::L(\"上限\\n\");\n", "the key '上限\\n'"},
      {"a key without a row", "int x;\nauto a = l10n::L(\"取消\");\n", "code.cpp:2: the key '取消'"},
      {"another name ending in L", "auto a = URL(\"取消\");\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("src/lib/code.cpp", c.code);
    // This key has no row, so the accepted cases pass only while the "tests" folder is skipped.
    dir.write("src/tests/test.cpp", "auto a = l10n::L(\"テストだけ\");\n");
    // Called directly because runGenerator has no way to pass --sources. No domain is needed, as
    // ok1 isn't a template row.
    const DailyCLI generator{"/usr/bin/python3", PIMLAX_TEXT_TABLE_GENERATOR, std::nullopt, false};
    const auto result = runCLI(
        generator, {dir.write("table.jsonl", ok1), dir / "out.cpp", "--sources", dir / "src"}, {}, 20.0);
    if (c.reason.empty()) {
      EXPECT_EQ(result, (CommandResult{0, ""}));
    } else {
      EXPECT_NE(result.code, 0);
      EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
    }
  }
}

// Two rows joined with "+" read as one text only when each is a whole sentence: the first must end
// its sentence in every language (in English with the space before the next), or a window shows half
// a sentence glued to another. A separator row (no letters) joins the items of a list and is left
// alone.
TEST(Generator, RefusesTextsJoinedMidSentence) {
  // Each row plays a part in the joins below. Row 1 ends its sentence in all languages and has the
  // English space, so it may come first; row 2 lacks that space, so it may only come last. Row 3
  // stops at a comma, row 4 lacks the full stop in English alone, row 5 is a separator without
  // letters, and row 6 is a list item.
  const std::string table =
      R"({"row": 1, "key": "変更は次の起動から反映されます。", "en": "Applies from the next start. ", "zh": "下次启动起生效。"})"
      "\n"
      R"({"row": 2, "key": "URL も変えてください。", "en": "Change the URL too.", "zh": "也请更改 URL。"})"
      "\n"
      R"({"row": 3, "key": "クライアントなど、", "en": "Clients and other ", "zh": "客户端等，"})"
      "\n"
      R"({"row": 4, "key": "保存しました。", "en": "Saved", "zh": "已保存。"})"
      "\n"
      R"({"row": 5, "key": "・", "en": " · ", "zh": "・"})"
      "\n"
      R"({"row": 6, "key": "入力 %@", "en": "Input %@", "zh": "输入 %@"})"
      "\n";
  struct Case {
    const char* name;
    std::string code;
    std::string reason;  // empty: accepted
  };
  // The list case passes ")" inside a string argument, so the end of a lookup can't be taken from
  // the first closing parenthesis. In the last case both Japanese texts are whole sentences, but
  // the English would read "too.Saved".
  const std::vector<Case> cases = {
      {"two whole sentences",
       "auto a = L(\"変更は次の起動から反映されます。\") +\n  l10n::L(\"URL も変えてください。\");\n", ""},
      {"a list with a separator", "auto a = L(\"入力 %@\", f(x, \")\")) + L(\"・\") + L(\"入力 %@\", y);\n",
       ""},
      {"half a sentence first",
       "int x;\nauto a = L(\"クライアントなど、\") + kit::L(\"URL も変えてください。\");\n",
       "code.cpp:2: 'クライアントなど、' is joined to the next text mid-sentence"},
      {"a sentence cut in English only",
       "auto a = L(\"保存しました。\", g(1)) + L(\"URL も変えてください。\");\n",
       "is joined to the next text mid-sentence ('Saved')"},
      {"no space before the next English sentence",
       "auto a = L(\"URL も変えてください。\") + L(\"保存しました。\");\n",
       "the English of 'URL も変えてください。' ends without the space before the next sentence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the scan of src meets this case's code and no earlier
    // one's.
    TempDir dir;
    dir.write("src/lib/code.cpp", c.code);
    const DailyCLI generator{"/usr/bin/python3", PIMLAX_TEXT_TABLE_GENERATOR, std::nullopt, false};
    const auto result = runCLI(
        generator, {dir.write("table.jsonl", table), dir / "out.cpp", "--sources", dir / "src"}, {}, 20.0);
    if (c.reason.empty()) {
      EXPECT_EQ(result, (CommandResult{0, ""}));
    } else {
      EXPECT_NE(result.code, 0);
      EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
    }
  }
}

}  // namespace
