// The MCP server's launch line: rebuilding it with new permissions, the
// derived flags, the shell form, the read-backs of both agents, and the
// shipped server's line.
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/mcp_registration.h"
#include "temp_dir.h"

namespace {

using Args = std::vector<std::string>;
// The path that the rebuilt lines have to carry over unchanged.
const std::string script = "/app/mcp-server/dist/index.js";

// One call of with() and its result. The five switches stand in the order of its parameters, which
// differs from the order in which the flags are written. An empty after means that the rebuild is
// refused.
struct Rebuild {
  const char* name;
  Args before;
  bool calibration, settings, registration, community, load;
  const char* by;
  std::optional<Args> after;
};

TEST(MCPRegistration, RebuildingKeepsTheScriptAndSocketAndWritesTheFlagsInOrder) {
  // Old permissions do not survive: in the first case "--allow-load" goes, the socket stays, and
  // "--allow-calibration --by b" is written anew. A name is needed and written only if some switch
  // other than community is on, which is why "anyone" disappears in the second case. The name is
  // trimmed before it is judged, so " --allow-calibration" is refused although it starts with a
  // space.
  const Rebuild cases[] = {
      {"new permission and name",
       {script, "--socket", "/s", "--allow-load", "--by", "a"},
       true,
       false,
       false,
       false,
       false,
       "b",
       Args{script, "--socket", "/s", "--allow-calibration", "--by", "b"}},
      {"community alone is no write",
       {script, "--by", "a"},
       false,
       false,
       false,
       true,
       false,
       "anyone",
       Args{script, "--allow-community"}},
      {"every flag in order",
       {"--x", script, "--allow-load"},
       true,
       true,
       true,
       true,
       true,
       "op",
       Args{script, "--allow-registration", "--allow-calibration", "--allow-settings", "--allow-community",
            "--allow-load", "--by", "op"}},
      {"blank name", {script}, true, false, false, false, false, "  ", std::nullopt},
      {"name trimmed",
       {script},
       true,
       false,
       false,
       false,
       false,
       " x ",
       Args{script, "--allow-calibration", "--by", "x"}},
      {"ideographic space and tab trimmed",
       {script},
       false,
       true,
       false,
       false,
       false,
       "\u3000x\t",
       Args{script, "--allow-settings", "--by", "x"}},
      {"line breaks stay",
       {script},
       false,
       false,
       false,
       false,
       true,
       "x\n",
       Args{script, "--allow-load", "--by", "x\n"}},
      {"a name that reads as a flag",
       {script},
       false,
       false,
       false,
       false,
       true,
       " --allow-calibration",
       std::nullopt},
      {"no permission drops the name", {script}, false, false, false, false, false, "", Args{script}},
      {"no script", {"/app/server.mjs", "--allow-load"}, true, false, false, false, false, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MCPRegistration line{"/usr/bin/node", c.before};
    const auto got = line.with(c.calibration, c.settings, c.registration, c.community, c.load, c.by);
    // Comparing presence first makes the later dereference of the expected list valid whenever a
    // result exists.
    ASSERT_EQ(got.has_value(), c.after.has_value());
    if (!got) continue;
    EXPECT_EQ(got->command, "/usr/bin/node");
    EXPECT_EQ(got->args, *c.after);
  }
}

TEST(MCPRegistration, DerivedFlags) {
  // Two arguments could be the script, and two "--by" follow; the first of each is taken. "a.js"
  // comes earlier but is not an index.js path. The trailing "--socket" has nothing after it.
  const MCPRegistration line{"/n",
                             {"a.js", script, "/b/index.js", "--allow-load", "--by", "one", "--by", "two",
                              "--allow-settings", "--socket"}};
  EXPECT_EQ(line.entry(), script);
  EXPECT_EQ(line.by(), "one");
  EXPECT_EQ(line.socket(), std::nullopt) << "a flag that is last has no value";
  EXPECT_TRUE(line.allowLoad());
  EXPECT_TRUE(line.allowSettings());
  EXPECT_FALSE(line.allowCalibration());
  EXPECT_FALSE(line.allowRegistration());
  EXPECT_FALSE(line.allowCommunity());
  EXPECT_EQ((MCPRegistration{"/n", {script, "--by"}}.by()), std::nullopt);
  // A value is never a flag: the name after "--by" and the path after "--socket" grant nothing.
  const MCPRegistration named{
      "/n", {script, "--allow-load", "--by", "--allow-calibration", "--socket", "--allow-settings"}};
  EXPECT_TRUE(named.allowLoad());
  EXPECT_FALSE(named.allowCalibration());
  EXPECT_FALSE(named.allowSettings());
  EXPECT_EQ(named.by(), "--allow-calibration");
  EXPECT_EQ(named.socket(), "--allow-settings");
  // "--by" takes "--socket" as its value, so "/s" is left without a flag before it.
  EXPECT_EQ((MCPRegistration{"/n", {script, "--by", "--socket", "/s"}}.socket()), std::nullopt);
  EXPECT_EQ((MCPRegistration{"/n", {"index.jsx"}}.entry()), std::nullopt);
}

TEST(MCPRegistration, LaunchedMovesTheFlagsOntoAnotherLine) {
  // The program and script come from the shipped line, the permission and name from the old one.
  const MCPRegistration old{"/old/node", {"/old/index.js", "--allow-load", "--by", "a"}};
  const MCPRegistration shipped{"/new/node", {"/new/index.js"}};
  EXPECT_EQ(old.launched(shipped),
            (MCPRegistration{"/new/node", {"/new/index.js", "--allow-load", "--by", "a"}}));
}

TEST(MCPRegistration, ShellCommandQuotesWhatAShellWouldRead) {
  // An empty argument needs its quotes, or the shell would drop the word. A quote inside a word
  // closes the quoted part, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  EXPECT_EQ(
      (MCPRegistration{"/usr/bin/node", {"", "--allow-load", "a b", "\xc3\xa9", "it's"}}.shellCommand()),
      R"(/usr/bin/node '' --allow-load 'a b' 'é' 'it'\''s')");
  // The punctuation in the first argument has no meaning to a shell in that place and stays bare,
  // while a variable, a separator and a wildcard must be quoted.
  EXPECT_EQ((MCPRegistration{"/a_b/c.d", {"x1@h:2%+-", "$HOME", "a;b", "*"}}.shellCommand()),
            R"(/a_b/c.d x1@h:2%+- '$HOME' 'a;b' '*')");
}

TEST(MCPRegistration, ShellCommandRunsTheCommandItNames) {
  // Each line, given to a shell, must run the named program with the named
  // words, not an assignment, a keyword or a job.
  struct Case {
    MCPRegistration line;
    const char* shell;
  };
  // Position matters. A job reference such as %1 is special only as the command, so the same text
  // stays bare as an argument. Quoting a reserved word like "if" makes the shell treat it as a
  // program name.
  for (const auto& c : {
           Case{{"PATH=/tmp/evil", {"node", "x"}}, R"('PATH=/tmp/evil' node x)"},
           Case{{"/usr/bin/node", {"a=b", "=node"}}, R"(/usr/bin/node 'a=b' '=node')"},
           Case{{"time", {"node"}}, R"('time' node)"},
           Case{{"if", {"then"}}, R"('if' then)"},
           Case{{"%1", {"%1"}}, R"('%1' %1)"},
           Case{{"node", {"index.js"}}, R"(node index.js)"},
       }) {
    EXPECT_EQ(c.line.shellCommand(), c.shell) << c.line.command;
  }
}

TEST(MCPRegistration, ReadBack) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<MCPRegistration> codex;
    std::optional<MCPRegistration> claude;
  };
  // The expected result when the command is readable but the arguments are missing or malformed:
  // the list comes back empty, and the registration still counts. A missing or non-string command
  // gives no registration at all.
  const MCPRegistration bare{"/n", {}};
  const Case cases[] = {
      {"codex without args", R"({"transport":{"command":"/n"}})", bare, std::nullopt},
      {"codex args", R"({"transport":{"type":"stdio","command":"/n","args":["a","b"]}})",
       MCPRegistration{"/n", {"a", "b"}}, std::nullopt},
      {"codex args with a number", R"({"transport":{"command":"/n","args":["a",1]}})", bare, std::nullopt},
      {"codex without command", R"({"transport":{"args":[]}})", std::nullopt, std::nullopt},
      {"codex command not a string", R"({"transport":{"command":5}})", std::nullopt, std::nullopt},
      {"not JSON", "No MCP server named 'zunor' found.", std::nullopt, std::nullopt},
      {"claude user list", R"({"mcpServers":{"zunor":{"command":"/n","args":["s"]}}})", std::nullopt,
       MCPRegistration{"/n", {"s"}}},
      {"claude project list only", R"({"projects":{"/p":{"mcpServers":{"zunor":{"command":"/n"}}}}})",
       std::nullopt, std::nullopt},
      {"claude other server", R"({"mcpServers":{"other":{"command":"/n"}}})", std::nullopt, std::nullopt},
      {"claude args not a list", R"({"mcpServers":{"zunor":{"command":"/n","args":"s"}}})", std::nullopt,
       bare},
  };
  for (const auto& c : cases) {
    // Each text goes to both readers, so a case also shows that neither accepts the other agent's
    // format.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MCPRegistration::codex(c.text), c.codex);
    EXPECT_EQ(MCPRegistration::claude(c.text), c.claude);
  }
}

TEST(MCPRegistration, TheShippedServerNeedsItsScriptAndAnExecutableNode) {
  TempDir dir;
  // The file is created without execute permission, which the second expectation below depends on.
  const std::string node = dir.write("bin/node", "#!/bin/sh\n");
  const std::string resources = dir / "res";
  EXPECT_EQ(MCPRegistration::bundled(resources, node), std::nullopt) << "no script yet";
  dir.write("res/mcp-server/dist/index.js", "");
  EXPECT_EQ(MCPRegistration::bundled(resources, node), std::nullopt) << "node not executable";
  // From here on both conditions hold, so the next call is the first that may succeed.
  chmod(node.c_str(), 0755);
  EXPECT_EQ(MCPRegistration::bundled(resources, node),
            (MCPRegistration{node, {resources + "/mcp-server/dist/index.js"}}));
  EXPECT_EQ(MCPRegistration::bundled(std::nullopt, node), std::nullopt);
  EXPECT_EQ(MCPRegistration::bundled(resources, std::nullopt), std::nullopt);
  // The script exists at this point, so only the node path can cause the refusal. A folder
  // normally has its execute bits set, so testing that permission alone would not rule it out.
  EXPECT_EQ(MCPRegistration::bundled(resources, dir / "bin"), std::nullopt) << "a folder is no program";
}

}  // namespace
