// The agents' tools run through the stand-ins in a temporary HOME: finding
// the tool, the registration's three commands with their restore, and the
// run's environment, input, output and deadline.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/agent_client.h"
#include "language_scope.h"
#include "support/scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Ends in a slash because install appends the tool's name directly.
const std::string agents = std::string(PIMLAX_DAILY_FIXTURES) + "/agents/";

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives an empty string when the file cannot be read, and groupAlive relies on that.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A live (not yet reaped or zombie) process in the process group.
bool groupAlive(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = slurp(entry.path() / "stat");
    // The process name stands in brackets and may itself hold spaces or a closing bracket, so the
    // fields are counted from the last one. Entries that are no process, or that ended since the
    // listing, have no bracket and are skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the bracket and the space after it, which leaves state, parent and process group as
    // the first three fields.
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Standard input replaced by a pipe that holds `text` and then ends, for
// the scope's life.
class ScopedInput {
 public:
  // Keeps a duplicate of the real standard input for the destructor. The text is written before
  // anyone reads, so it has to fit the pipe's buffer or the write would block.
  explicit ScopedInput(const std::string& text) : saved_(dup(STDIN_FILENO)) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    if (write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("pipe write failed");
    // With the write end closed, a reader reaches end of input after the text instead of waiting
    // for more.
    close(ends[1]);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
  }
  ~ScopedInput() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  ScopedInput(const ScopedInput&) = delete;
  ScopedInput& operator=(const ScopedInput&) = delete;

 private:
  int saved_;
};

class AgentClientRun : public ::testing::Test {
 protected:
  TempDir home;
  std::string log = home / "agent.log";
  // Built from home and log, so it must be declared after both. Members are destroyed in reverse
  // order, so the variables are restored before the folder goes.
  support::ScopedEnv env{{"HOME", home.path()}, {"STANDIN_AGENT_LOG", log}};

  AgentClient install(const std::string& name) {
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(agents + name, home / (".local/bin/" + name));
    return name == "codex" ? AgentClient::codex(home.path()) : AgentClient::claude(home.path());
  }
};

TEST_F(AgentClientRun, TheToolIsFoundUnderTheHome) {
  const AgentClient none = AgentClient::codex(home.path());
  EXPECT_EQ(none.path(), std::nullopt);
  fs::create_directories(home / ".local/bin/codex");
  EXPECT_EQ(none.path(), std::nullopt) << "a folder is no tool";
  fs::remove(home / ".local/bin/codex");
  home.write(".local/bin/codex", "#!/bin/sh\n");
  EXPECT_EQ(none.path(), std::nullopt) << "not executable";
  // The path must be free again, or the link that install creates would fail.
  fs::remove(home / ".local/bin/codex");

  EXPECT_EQ(install("codex").path(), home / ".local/bin/codex");
  EXPECT_EQ(AgentClient::claude(home.path()).candidates.front(), home / ".local/bin/claude")
      << "the home comes first for Claude Code";
}

TEST_F(AgentClientRun, WithoutTheToolNothingStarts) {
  {
    LanguageScope ja("ja");
    EXPECT_EQ(AgentClient::codex(home.path()).run({"mcp", "list"}),
              (CommandResult{-1, "Codex が見つかりません"}));
  }
  LanguageScope en("en");
  EXPECT_EQ(
      AgentClient::claude(home.path()).registerServer({"/n", {"/s/index.js"}}, MCPRegistration{"/o", {}}),
      (CommandResult{-1, "Claude Code not found"}));
  EXPECT_FALSE(fs::exists(log));
}

// When the new line is refused, the old one has to be put back, because it was removed first. The
// log shows all three commands in order, and the result is that of the refused add.
TEST_F(AgentClientRun, AFailedAddRestoresTheOldLine) {
  support::ScopedEnv failing{{"STANDIN_AGENT_FAIL_ADD", "1"}};
  // The value with a space shows that arguments travel as separate items and are not split by a
  // shell.
  const MCPRegistration next{"/usr/bin/node", {"/s/index.js", "--allow-load", "--by", "a b"}};
  const MCPRegistration old{"/old/node", {"/o/index.js"}};
  struct Case {
    std::string tool;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"codex",
       {R"(["mcp", "remove", "zunor"])",
        R"(["mcp", "add", "zunor", "--", "/usr/bin/node", "/s/index.js", "--allow-load", "--by", "a b"])",
        R"(["mcp", "add", "zunor", "--", "/old/node", "/o/index.js"])"}},
      {"claude",
       {R"(["mcp", "remove", "zunor", "-s", "user"])",
        R"(["mcp", "add", "-s", "user", "zunor", "--", "/usr/bin/node", "/s/index.js", "--allow-load", "--by", "a b"])",
        R"(["mcp", "add", "-s", "user", "zunor", "--", "/old/node", "/o/index.js"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Both cases use one log path, so it is cleared to keep the first tool's commands out of the
    // second's list.
    fs::remove(log);
    const AgentClient client = install(c.tool);
    EXPECT_EQ(client.registerServer(next, old), (CommandResult{1, "add refused by the stand-in\n"}));
    EXPECT_EQ(lines(log), c.logged);
  }
}

TEST_F(AgentClientRun, ARegistrationReadsBackAsWritten) {
  const MCPRegistration line{"/usr/bin/node", {"/s/index.js", "--allow-calibration", "--by", "codex"}};
  const AgentClient codex = install("codex");
  ASSERT_EQ(codex.registerServer(line, std::nullopt).code, 0);
  const auto got = codex.run(codex.getArguments());
  ASSERT_EQ(got.code, 0) << got.output;
  EXPECT_EQ(MCPRegistration::codex(got.output), line);
  // The two commands are the add and the get that read it back.
  EXPECT_EQ(lines(log).size(), 2u) << "no remove without an old line";

  const AgentClient claude = install("claude");
  ASSERT_EQ(claude.registerServer(line, std::nullopt).code, 0);
  // For Claude the registration is read from the file in the home, not from the output of a
  // command.
  EXPECT_EQ(MCPRegistration::claude(slurp(home / ".claude.json")), line);
}

TEST_F(AgentClientRun, TheChildGetsTheToolPathAndNoInput) {
  const AgentClient codex = install("codex");
  {
    // The runner's own PATH is set to something useless, so the expected list can only come from
    // the client.
    support::ScopedEnv path{{"STANDIN_AGENT_ENV", "1"}, {"PATH", "/elsewhere"}};
    const auto got = codex.run({"mcp", "get", "zunor", "--json"});
    EXPECT_TRUE(got.output.starts_with("PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin\n"))
        << got.output;
  }
  {
    // The runner's own input holds bytes: the child must not be given them.
    support::ScopedEnv input{{"STANDIN_AGENT_STDIN", "1"}};
    const ScopedInput runnerInput("not for the tool\n");
    EXPECT_EQ(codex.run({"x"}), (CommandResult{0, "stdin: 0 bytes\n"}));
  }
  {
    support::ScopedEnv big{{"STANDIN_AGENT_BIG", "1"}};
    const auto got = codex.run({"x"});
    EXPECT_EQ(got.code, 0);
    // One MiB is far more than a pipe usually holds. The client must read while the tool is still
    // writing, or both would wait for each other.
    EXPECT_EQ(got.output.size(), 1024u * 1024u);
  }
}

TEST_F(AgentClientRun, AToolThatNeverEndsIsStoppedWithItsChildren) {
  const std::string pids = home / "pids";
  support::ScopedEnv hang{{"STANDIN_AGENT_HANG", "1"}, {"STANDIN_AGENT_PIDS", pids}};
  const AgentClient codex = install("codex");
  const auto started = std::chrono::steady_clock::now();
  const auto got = codex.run({"mcp", "list"}, 2);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got,
            (CommandResult{-1, "no reply within 2 s (asked the reader to stop; its exit is not confirmed)"}));
  // The lower bound proves that the deadline was waited for, with a little room for timing. The
  // upper one only rules out a hang and is wide enough for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));

  const auto written = lines(pids);
  ASSERT_EQ(written.size(), 2u) << "the stand-in and its child were running";
  // The first recorded pid serves as the process group's id.
  const pid_t group = std::stoi(written[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The run returns before the exit is confirmed, as its message says, so the group gets up to
  // five seconds to disappear.
  while (groupAlive(group) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(groupAlive(group));
}

}  // namespace
