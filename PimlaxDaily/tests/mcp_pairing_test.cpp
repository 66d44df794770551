// Pairing records: which replies are accepted (their values end up in shell
// lines), the two instruction texts whole in two languages, the list of
// paired agents, and the Claude Code line run against the real service.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mcp_pairing.h"
#include "client/daemon_client.h"
#include "language_scope.h"
#include "runtime/child_process.h"
#include "support/daily_home.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A code of the accepted length, 64 characters. The rejected cases are built from it or close to
// it, so that each differs from a valid code in one respect.
const std::string K(64, 'a');
// Uses all sixteen lowercase hexadecimal digits, so a check that accepts too few of them would
// fail.
const std::string KMixed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(MCPPairing, OnlyTheServicesFormsAreAccepted) {
  struct Case {
    const char* name;
    json result;
    // Empty when the reply must be refused as a whole.
    std::optional<MCPPairing> expected;
  };
  // Ports of one and five digits are accepted and one of six is not. A null address counts as
  // absent, but an address that is present and malformed rejects the entire reply instead of being
  // dropped. The host and the path are fixed too, so a pairing path under "mcp_url" fails.
  const Case cases[] = {
      {"enabled with addresses",
       {{"code", KMixed},
        {"enabled", true},
        {"pair_url", "http://127.0.0.1:9/pair"},
        {"mcp_url", "http://127.0.0.1:65535/mcp"}},
       MCPPairing{KMixed, true, "http://127.0.0.1:9/pair", "http://127.0.0.1:65535/mcp"}},
      {"disabled without addresses",
       {{"code", K}, {"enabled", false}},
       MCPPairing{K, false, std::nullopt, std::nullopt}},
      {"null addresses",
       {{"code", K}, {"enabled", false}, {"pair_url", nullptr}, {"mcp_url", nullptr}},
       MCPPairing{K, false, std::nullopt, std::nullopt}},
      {"enabled missing", {{"code", K}}, std::nullopt},
      {"enabled not a Boolean", {{"code", K}, {"enabled", 1}}, std::nullopt},
      {"code a number", {{"code", 5}, {"enabled", true}}, std::nullopt},
      {"code with a command", {{"code", K + ";rm"}, {"enabled", true}}, std::nullopt},
      {"code upper case", {{"code", std::string(64, 'A')}, {"enabled", true}}, std::nullopt},
      {"code too short", {{"code", std::string(63, 'a')}, {"enabled", true}}, std::nullopt},
      {"pair address with a blank",
       {{"code", K}, {"enabled", true}, {"pair_url", "http://127.0.0.1:8790/pair x"}},
       std::nullopt},
      {"pair address with a quote",
       {{"code", K}, {"enabled", true}, {"pair_url", "http://127.0.0.1:1'/pair"}},
       std::nullopt},
      {"pair address elsewhere",
       {{"code", K}, {"enabled", true}, {"pair_url", "http://10.0.0.1:8790/pair"}},
       std::nullopt},
      {"port of six digits",
       {{"code", K}, {"enabled", true}, {"pair_url", "http://127.0.0.1:123456/pair"}},
       std::nullopt},
      {"mcp address with a subshell",
       {{"code", K}, {"enabled", true}, {"mcp_url", "http://127.0.0.1:1/mcp$(id)"}},
       std::nullopt},
      {"addresses swapped",
       {{"code", K}, {"enabled", true}, {"mcp_url", "http://127.0.0.1:1/pair"}},
       std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MCPPairing::make(c.result), c.expected);
  }
}

TEST(MCPPairing, InstructionTexts) {
  // This record has no addresses, so its instructions must fall back to port 8790. The second
  // record uses port 9000 in both addresses, which shows that given addresses replace the fallback
  // in the command and in the configuration text.
  const MCPPairing defaults{K, false, std::nullopt, std::nullopt};
  const MCPPairing given{K, true, "http://127.0.0.1:9000/pair", "http://127.0.0.1:9000/mcp"};
  {
    // The block ends this scope before the English one begins, so the two language choices do not
    // overlap.
    LanguageScope ja("ja");
    // The raw strings keep the quotes and backslashes of the shell line readable. The code is
    // spliced in between them, and the expected text has a single line feed, right after the
    // introductory sentence; the service test below relies on that to find the command.
    EXPECT_EQ(
        defaults.instruction(MCPPairing::Agent::claudeCode),
        "zuNOR とペアリングしてください。次のコマンドを 1 回で実行すると、token を出力せずに MCP サーバー "
        "zunor "
        "を登録します（次のセッションから使えます）。\n"
        R"(TOKEN=$(curl -s -X POST http://127.0.0.1:8790/pair -H 'Content-Type: application/json' -d '{"code":")" +
            K +
            R"(","agent_id":"<あなたのタスクまたはセッションの ID>","label":"Claude Code"}' | /usr/bin/python3 -c 'import json,sys;print(json.load(sys.stdin)["token"])') && claude mcp add --scope user --transport http zunor http://127.0.0.1:8790/mcp --header "Authorization: Bearer $TOKEN")");
    EXPECT_EQ(
        defaults.instruction(MCPPairing::Agent::codex),
        "zuNOR とペアリングしてください。次のコマンドで token を受け取ります（token "
        "はチャットに表示しないでください）。\n"
        R"(curl -s -X POST http://127.0.0.1:8790/pair -H 'Content-Type: application/json' -d '{"code":")" +
            K + R"(","agent_id":"<あなたのタスクまたはセッションの ID>","label":"Codex"}')" +
            "\n受け取った token で、MCP サーバー zunor を登録してください（次のセッションから使えます）。\n"
            "~/.codex/config.toml:\n[mcp_servers.zunor]\nurl = \"http://127.0.0.1:8790/mcp\"\n"
            R"(http_headers = { Authorization = "Bearer <token>" })");
  }
  LanguageScope en("en");
  EXPECT_EQ(
      given.instruction(MCPPairing::Agent::claudeCode),
      "Pair with zuNOR. Running this one command registers the MCP server zunor without printing the token "
      "(usable from the next session).\n"
      R"(TOKEN=$(curl -s -X POST http://127.0.0.1:9000/pair -H 'Content-Type: application/json' -d '{"code":")" +
          K +
          R"(","agent_id":"<your task or session ID>","label":"Claude Code"}' | /usr/bin/python3 -c 'import json,sys;print(json.load(sys.stdin)["token"])') && claude mcp add --scope user --transport http zunor http://127.0.0.1:9000/mcp --header "Authorization: Bearer $TOKEN")");
  EXPECT_EQ(
      given.instruction(MCPPairing::Agent::codex),
      "Pair with zuNOR. Get a token with this command (do not show the token in the chat).\n"
      R"(curl -s -X POST http://127.0.0.1:9000/pair -H 'Content-Type: application/json' -d '{"code":")" +
          K + R"(","agent_id":"<your task or session ID>","label":"Codex"}')" +
          "\nRegister the MCP server zunor with that token (usable from the next session).\n"
          "~/.codex/config.toml:\n[mcp_servers.zunor]\nurl = \"http://127.0.0.1:9000/mcp\"\n"
          R"(http_headers = { Authorization = "Bearer <token>" })");
  // The order matters as well as the members, since vectors are compared element by element.
  EXPECT_EQ(MCPPairing::agents(), (std::vector{MCPPairing::Agent::claudeCode, MCPPairing::Agent::codex}));
}

// Both the error code and the message have to fit. A known message under code "X" is not enough,
// and neither is INVALID_REQUEST with a complaint about an agent's id.
TEST(MCPPairing, UnsupportedRefusals) {
  EXPECT_TRUE(MCPPairing::unsupported("INVALID_REQUEST", "unsupported"));
  EXPECT_TRUE(MCPPairing::unsupported("INVALID_REQUEST", "unknown kind, id or op"));
  EXPECT_FALSE(MCPPairing::unsupported("INVALID_REQUEST", "unknown agent_id"));
  EXPECT_FALSE(MCPPairing::unsupported("X", "unsupported"));
}

TEST(MCPPairedAgent, ListKeepsEntriesWithAnId) {
  using List = std::vector<MCPPairedAgent>;
  EXPECT_EQ(MCPPairedAgent::list(json::object()), List{});
  EXPECT_EQ(MCPPairedAgent::list({{"pairings", "x"}}), List{});
  // A single element that is not an object voids the list, including the valid entry before it.
  EXPECT_EQ(MCPPairedAgent::list({{"pairings", {{{"agent_id", "a"}}, 5}}}), List{}) << "not all objects";
  // Among objects, an entry whose id is missing or not a string is skipped and the others stay. A
  // label or time of the wrong type only empties that field, as for "b".
  const json result = {{"pairings",
                        {{{"agent_id", "a"}, {"label", "Codex"}, {"paired_at", 1700000000}},
                         {{"label", "no id"}},
                         {{"agent_id", 7}},
                         {{"agent_id", "b"}, {"label", 3}, {"paired_at", "x"}},
                         {{"agent_id", "c"}, {"paired_at", 1.5}}}}};
  EXPECT_EQ(
      MCPPairedAgent::list(result),
      (List{{"a", "Codex", 1700000000.0}, {"b", std::nullopt, std::nullopt}, {"c", std::nullopt, 1.5}}));
}

TEST(MCPPairingService, TheClaudeCodeLinePairsWithTheRealService) {
  support::TempDir dir;
  // The port is chosen before the service starts, because it goes into both the arguments and the
  // expected log line.
  const int port = support::free_tcp_port();
  const fs::path socket = dir / "d" / "control.sock";
  support::make_daily_home(dir / "daily");
  support::ServiceProcess service(
      {"serve", "--socket", socket.string(), "--home", (dir / "daily").string(), "--mcp-http-port",
       std::to_string(port)},
      support::Env{{"ZUNOR_ROOT", (dir / "root").string()}, {"HOME", dir.path().string()}});
  // The command below talks to the service over HTTP, so that side has to be listening first. The
  // control socket is awaited separately, as the client connects through it.
  ASSERT_TRUE(service.wait_for_stderr("read-only MCP on http://127.0.0.1:" + std::to_string(port) + "/mcp\n"))
      << service.err();
  ASSERT_TRUE(service.wait_for_socket(socket)) << service.err();

  const DaemonClient client(socket.string(), "operator", std::nullopt);
  const auto reply = client.call("mcp.pairing.code", json::object());
  ASSERT_TRUE(reply.ok()) << reply.description();
  // Dereferencing the reply is allowed only because the assertion above has established that it
  // holds a result.
  const auto pairing = MCPPairing::make(*reply);
  ASSERT_TRUE(pairing.has_value()) << reply->dump();
  ASSERT_TRUE(pairing->enabled);

  LanguageScope ja("ja");
  std::string line = pairing->instruction(MCPPairing::Agent::claudeCode);
  // Everything up to the first line feed is the sentence for the reader. What remains is the shell
  // command, and only that may go to the shell.
  line = line.substr(line.find('\n') + 1);
  const std::string placeholder = "<あなたのタスクまたはセッションの ID>";
  // The placeholder has to be replaced as a user would do it. The value "t1" is what the service
  // should list as the agent's id at the end.
  line.replace(line.find(placeholder), placeholder.size(), "t1");

  fs::create_directories(dir / "bin");
  // A link named "claude" stands in for the real program, and its folder comes first in PATH, so
  // the line runs the fixture and changes no real settings.
  fs::create_symlink(std::string(PIMLAX_DAILY_FIXTURES) + "/agents/claude", dir / "bin/claude");
  const std::string log = (dir / "agent.log").string();
  RunLimits limits;
  limits.timeout = 30;
  // The line goes through a real shell, so its quoting, the pipe and the expansion of $TOKEN are
  // all exercised. The timeout of 30 keeps a hanging command from blocking the test.
  const auto ran = runChild({"/bin/sh", "-c", line},
                            {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                             {"HOME", dir.path().string()},
                             {"STANDIN_AGENT_LOG", log}},
                            limits);
  // Failure to extract a token shows up here too: the assignment takes the exit status of the
  // Python step, and the && then stops the line before the agent program is started.
  ASSERT_EQ(ran.code, 0) << ran.output;

  std::ifstream in(log);
  std::string logged;
  std::getline(in, logged);
  const json args = json::parse(logged);
  // The count is checked first because the tenth argument is read by index below, and indexing a
  // constant JSON array past its end is undefined.
  ASSERT_EQ(args.size(), 10u) << logged;
  const std::string mcp = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // The last argument carries a fresh token that the test cannot predict, so it is compared with
  // itself here and its form is checked separately below.
  EXPECT_EQ(args, (json{"mcp", "add", "--scope", "user", "--transport", "http", "zunor", mcp, "--header",
                        args[9]}));
  const std::string header = args[9];
  const std::string prefix = "Authorization: Bearer ";
  ASSERT_TRUE(header.starts_with(prefix)) << header;
  // What follows the prefix must be the expanded token. Had the shell left $TOKEN unexpanded or
  // empty, the length check would fail.
  const std::string token = header.substr(prefix.size());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  // Asking the service again shows that the pairing was recorded there, with the id put into the
  // line and the label from the instruction text, and not merely reported to the command.
  const auto listed = client.call("mcp.pairings.list", json::object());
  ASSERT_TRUE(listed.ok()) << listed.description();
  const auto paired = MCPPairedAgent::list(*listed);
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].agentID, "t1");
  EXPECT_EQ(paired[0].label, "Claude Code");
  EXPECT_TRUE(paired[0].pairedAt.has_value());
}

}  // namespace
