// The agent-integration verbs of pimlax-probe, run as a program.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

using probe_runner::quoted;

// The probe's one line of output, parsed; `environment` is put before it.
json agentsProbe(const std::vector<std::string>& args, const std::string& environment = "") {
  return probe_runner::line(args, environment);
}

TEST(ProbeAgents, RegistrationLines) {
  // The probe runs as a separate program, so its inputs go through real files in this directory.
  TempDir dir;
  const std::string line = dir.write(
      "line.json",
      R"({"command":"/usr/bin/node","args":["/s/index.js","--socket","/s","--allow-load","--by","a"]})");
  // The stored line already ends in `--allow-load --by a`. Both the permission flag and the name
  // are replaced, not appended to, so the result has one permission and one `--by`.
  EXPECT_EQ(agentsProbe({"mcp-with", line, "--calibration", "--by", "b"})["registration"]["args"],
            json({"/s/index.js", "--socket", "/s", "--allow-calibration", "--by", "b"}));
  // Community permission takes no name: the stored `--by a` is dropped, and the `--by b` asked for
  // here is not written either.
  EXPECT_EQ(agentsProbe({"mcp-with", line, "--community", "--by", "b"})["registration"]["args"],
            json({"/s/index.js", "--socket", "/s", "--allow-community"}));
  // A name made of spaces counts as no name, and the whole registration comes back null instead of
  // a line without `--by`.
  EXPECT_EQ(agentsProbe({"mcp-with", line, "--load", "--by", "  "})["registration"], nullptr);
  const std::string odd =
      dir.write("odd.json", R"({"command":"/usr/bin/node","args":["","--allow-load","a b","é","it's"]})");
  // An empty argument must become '' or it would vanish in the shell. A space or a non-ASCII
  // letter brings quotes, and an apostrophe closes the quotes, is escaped, and opens them again.
  EXPECT_EQ(agentsProbe({"mcp-shell", odd})["shellCommand"],
            R"(/usr/bin/node '' --allow-load 'a b' 'é' 'it'\''s')");
  const std::string codex = dir.write("codex.out", R"({"transport":{"command":"/n","args":["a",1]}})");
  const json read = agentsProbe({"mcp-read", "codex", codex})["registration"];
  EXPECT_EQ(read["command"], "/n");
  // One argument that is not a string empties the list: ["a",1] reads as [], not as ["a"], while
  // the command is still kept.
  EXPECT_EQ(read["args"], json::array());
  // Each tool has its own output format, so the same text read as claude's gives null.
  EXPECT_EQ(agentsProbe({"mcp-read", "claude", codex})["registration"], nullptr);
}

TEST(ProbeAgents, ToolsUnderATemporaryHome) {
  TempDir home;
  // The paths are quoted because they become part of a command line.
  const std::string env = "HOME=" + quoted(home.path()) + " STANDIN_AGENT_LOG=" + quoted(home / "log");
  // This has to run before the link below is made, as it checks the answer for a home without the
  // tool.
  EXPECT_EQ(agentsProbe({"agent-path", "codex"}, env)["path"], nullptr);
  // A missing tool is reported inside the JSON, as code -1 with a message in the language asked.
  EXPECT_EQ(agentsProbe({"--lang", "en", "agent-run", "codex", "mcp", "list"}, env),
            json({{"code", -1}, {"output", "Codex not found"}}));
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_symlink(std::string(PIMLAX_DAILY_FIXTURES) + "/agents/codex",
                                  home / ".local/bin/codex");
  // The path of the link itself is expected, not that of the fixture it points to.
  EXPECT_EQ(agentsProbe({"agent-path", "codex"}, env)["path"], home / ".local/bin/codex");

  const std::string line = home.write("line.json", R"({"command":"/n","args":["/s/index.js"]})");
  EXPECT_EQ(agentsProbe({"agent-register", "codex", line}, env)["code"], 0);
  const json got = agentsProbe({"agent-run", "codex", "mcp", "get", "zunor", "--json"}, env);
  EXPECT_EQ(got["code"], 0);
  // `output` is the tool's own text carried as a string, so it needs a second parse before its
  // fields can be read.
  EXPECT_EQ(json::parse(got["output"].get<std::string>())["transport"]["args"], json({"/s/index.js"}));
}

TEST(ProbeAgents, JournalOwnersAndPairing) {
  TempDir dir;
  const std::string journal = dir.write(
      "journal.jsonl",
      R"({"kind":"op-start","op_id":"a","op":"calibration.run","argv":[],"model":"m","by":"codex","at":1})"
      "\n"
      R"({"kind":"op-end","op_id":"a","rc":null,"at":2})"
      "\n");
  // The two records share op_id "a" and make one activity. Its time is the end record's 2, not the
  // start's 1, and the null exit code becomes -1.
  const json activities = agentsProbe({"agent-activity", journal})["activities"];
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0]["rc"], -1);
  EXPECT_EQ(activities[0]["at"], 2.0);

  const std::string owners = dir.write("daemon/owners.json", R"({"llm": "operator"})");
  // The file holds a single string for the lane. Adding a second owner turns it into a list that
  // keeps the first one in front.
  EXPECT_EQ(agentsProbe({"lane-owners-edit", owners, "llm", "codex", "add"}),
            json({{"owners", {{"llm", {"operator", "codex"}}}}}));
  EXPECT_EQ(agentsProbe({"lane-owners-edit", owners, "llm", "a b", "add"}), json({{"error", "invalidName"}}));
  // Reading the file again shows that the first edit was saved and that the refused name "a b"
  // left nothing behind.
  EXPECT_EQ(agentsProbe({"lane-owners-load", owners}), json({{"owners", {{"llm", {"operator", "codex"}}}}}));

  const std::string code = std::string(64, 'f');
  const std::string result = dir.write("code.json", R"({"code":")" + code + R"(","enabled":false})");
  const json en = agentsProbe({"--lang", "en", "pairing", result})["pairing"];
  // With `enabled` false there is no URL to pair with, yet the instructions are still written.
  EXPECT_EQ(en["pairURL"], nullptr);
  EXPECT_NE(en["instructions"]["Codex"].get<std::string>().find("<your task or session ID>"),
            std::string::npos);
  const json ja = agentsProbe({"--lang", "ja", "pairing", result})["pairing"];
  EXPECT_NE(
      ja["instructions"]["Claude Code"].get<std::string>().find("<あなたのタスクまたはセッションの ID>"),
      std::string::npos);
  // Here `enabled` is true, so it is the malformed code that makes the whole pairing null.
  EXPECT_EQ(agentsProbe({"pairing", dir.write("bad.json", R"({"code":"x;rm","enabled":true})")}),
            json({{"pairing", nullptr}}));
  const std::string list = dir.write(
      "list.json", R"({"pairings":[{"agent_id":"a","paired_at":"x"},{"label":"b"},{"agent_id":"c"}]})");
  // The entry with no agent_id is left out, so three pairings give two agents. A paired_at that is
  // not a time, "x", becomes null without losing its entry.
  EXPECT_EQ(agentsProbe({"pairings-list", list}),
            json({{"agents",
                   {{{"agentID", "a"}, {"label", nullptr}, {"pairedAt", nullptr}},
                    {{"agentID", "c"}, {"label", nullptr}, {"pairedAt", nullptr}}}}}));
}

}  // namespace
