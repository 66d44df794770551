/*
 * Exercises pairing over a real directory on disk, by direct calls and without HTTP. A code is
 * fetched with a control operation, then handed to `pair` with an agent id, which answers with a
 * token that `authorized` accepts. All state lives in two files in the fixture's directory, the
 * current code and the list of pairings, so the tests check both the answers and what is on disk.
 * A successful pairing uses its code up, so a further one has to fetch a fresh code first.
 */
#include "mcp/pairing.h"
#include "mcp/ids.h"
#include "mcp/owner_files.h"

#include "protocol/protocol.h"
#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/files.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include <fstream>
#include <sstream>

using nlohmann::ordered_json;

namespace {

// No test connects to this port. It is passed to `pair` and comes back inside the `url` of the
// answer.
constexpr std::uint16_t kPort = 47123;

std::string file_text(const std::filesystem::path& path) { return support::slurp(path); }

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// regular file with st_mode 0100600 gives 0600. If stat fails, the zeroed struct gives 0, which no
// expected mode here equals.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace

// gtest builds a new fixture for each test, so codes and pairings never carry over from one test
// to another.
class McpPairing : public ::testing::Test {
 protected:
  support::TempDir dir;

  // Creates a code if there is none and otherwise returns the current one, so calling it twice
  // with no pairing or renewal between gives the same text.
  std::string code() {
    auto made = mcp_http::control(dir.path(), "mcp.pairing.code", ordered_json::object());
    EXPECT_TRUE(made.ok());
    return made.ok() ? (*made)["code"].get<std::string>() : "";
  }

  // Returns the status with an optional body; the refusals checked below have no body.
  mcp_http::Reply pair_with(const ordered_json& body) {
    return mcp_http::pair(body.dump(), dir.path(), kPort);
  }

  // Pairs with whatever code is current and so uses it up. Calling `code()` inside the request is
  // what lets a test call this several times in a row.
  std::string paired_token(const std::string& agent) {
    const auto reply = pair_with({{"agent_id", agent}, {"code", code()}});
    EXPECT_EQ(reply.first, 200);
    return (*reply.second)["token"].get<std::string>();
  }

  // Gives the error text of an operation that must fail. An unexpected success is recorded as a
  // failure and gives an empty string, so the caller's comparison still runs.
  std::string fail_text(std::string_view op, const ordered_json& params) {
    auto outcome = mcp_http::control(dir.path(), op, params);
    EXPECT_FALSE(outcome.ok()) << op;
    return outcome.ok() ? "" : outcome.error();
  }
};

TEST_F(McpPairing, CodeIsStableUntilUsedOrRenewedAndFilesAreOwnerOnly) {
  auto first = mcp_http::control(dir.path(), "mcp.pairing.code", ordered_json::object());
  ASSERT_TRUE(first.ok());
  const auto& object = *first;
  // The prefix is 9 characters long and pins `code` as the first member, which can be tested
  // because ordered_json keeps insertion order.
  EXPECT_EQ(object.dump().substr(0, 9), R"({"code":")");
  EXPECT_TRUE(mcp_http::is_token(object["code"].get<std::string>()));
  EXPECT_EQ(object["enabled"], false);
  EXPECT_TRUE(object["pair_url"].is_null());
  EXPECT_TRUE(object["mcp_url"].is_null());
  // The file holds the bare code, with no newline or wrapping, so the comparison is exact.
  EXPECT_EQ(file_text(dir / "mcp-pairing.code"), object["code"].get<std::string>());
  EXPECT_EQ(file_mode(dir / "mcp-pairing.code"), 0600u);

  EXPECT_EQ(code(), object["code"]);
  auto renewed = mcp_http::control(dir.path(), "mcp.pairing.renew", ordered_json::object());
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE((*renewed)["code"], object["code"]);
  EXPECT_EQ(code(), (*renewed)["code"]);

  for (const char* op : {"mcp.pairing.code", "mcp.pairing.renew", "mcp.pairings.list"})
    EXPECT_EQ(fail_text(op, {{"x", 1}}), "no parameters accepted");
  EXPECT_EQ(fail_text("mcp.other", ordered_json::object()), "unknown MCP operation");

  // Nothing but the two files is left behind by the temporary-file writes.
  paired_token("agent-1");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // The code file is gone too, because the pairing just above used it up. With one name left, the
  // unspecified order of directory iteration does not matter.
  EXPECT_EQ(names, std::vector<std::string>{"mcp-pairings.json"});
  EXPECT_EQ(file_mode(dir / "mcp-pairings.json"), 0600u);
}

TEST_F(McpPairing, CodeIsGoodForOnePairing) {
  const std::string good = code();
  const auto first = pair_with({{"agent_id", "claude-code"}, {"label", "Laptop"}, {"code", good}});
  ASSERT_EQ(first.first, 200);
  const auto& answer = *first.second;
  EXPECT_EQ(answer.dump().substr(0, 10), R"({"token":")");
  EXPECT_EQ(answer["url"], "http://127.0.0.1:47123/mcp");
  const std::string token = answer["token"];
  EXPECT_TRUE(mcp_http::authorized(dir.path(), token));

  // Same agent and same code again: the code was spent by the first pairing, so this is 401 and
  // not a repeat of the earlier answer.
  const auto second = pair_with({{"agent_id", "claude-code"}, {"code", good}});
  EXPECT_EQ(second.first, 401);
  EXPECT_FALSE(second.second);

  // Only the digest is stored.
  const auto stored = ordered_json::parse(file_text(dir / "mcp-pairings.json"));
  EXPECT_EQ(stored["schema"], 1);
  ASSERT_EQ(stored["pairings"].size(), 1u);
  const auto& pairing = stored["pairings"][0];
  EXPECT_EQ(pairing["agent_id"], "claude-code");
  EXPECT_EQ(pairing["label"], "Laptop");
  EXPECT_EQ(pairing["token_sha256"], mcp_http::sha256_hex(token));
  EXPECT_TRUE(pairing["paired_at"].is_number_integer());
  EXPECT_EQ(file_text(dir / "mcp-pairings.json").find(token), std::string::npos);

  auto listed = mcp_http::control(dir.path(), "mcp.pairings.list", ordered_json::object());
  ASSERT_TRUE(listed.ok());
  // Comparing the whole dump shows that the list leaves out `token_sha256` and fixes the order of
  // the members.
  EXPECT_EQ((*listed)["pairings"][0].dump(),
            R"({"agent_id":"claude-code","label":"Laptop","paired_at":)" + pairing["paired_at"].dump() + "}");
}

TEST_F(McpPairing, RefusedPairingBodiesAndCodes) {
  const std::string good = code();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A well-formed body with the wrong code gets 401, even when the code is too short; a body of
  // the wrong shape gets 400. The 400 cases that carry a code use the good one, so the refusal can
  // come from nothing but the other member.
  struct Case {
    std::string name;
    std::string body;
    int expected;
  } cases[] = {
      {"upper-case code", ordered_json({{"agent_id", "a"}, {"code", upper}}).dump(), 401},
      {"other code", ordered_json({{"agent_id", "a"}, {"code", std::string(64, 'a')}}).dump(), 401},
      {"short code", ordered_json({{"agent_id", "a"}, {"code", good.substr(1)}}).dump(), 401},
      {"label of 81",
       ordered_json({{"agent_id", "a"}, {"code", good}, {"label", std::string(81, 'l')}}).dump(), 400},
      {"label with tab", ordered_json({{"agent_id", "a"}, {"code", good}, {"label", "a\tb"}}).dump(), 400},
      {"label with C1 control",
       ordered_json({{"agent_id", "a"}, {"code", good}, {"label", "a\xc2\x85"}}).dump(), 400},
      {"label not text", ordered_json({{"agent_id", "a"}, {"code", good}, {"label", 1}}).dump(), 400},
      {"extra member", ordered_json({{"agent_id", "a"}, {"code", good}, {"x", 1}}).dump(), 400},
      {"agent id of 129", ordered_json({{"agent_id", std::string(129, 'a')}, {"code", good}}).dump(), 400},
      {"agent id with slash", ordered_json({{"agent_id", "a/b"}, {"code", good}}).dump(), 400},
      {"no code", ordered_json({{"agent_id", "a"}}).dump(), 400},
      {"not JSON", "{", 400},
      {"array", "[]", 400},
  };
  for (const auto& c : cases) {
    const auto reply = mcp_http::pair(c.body, dir.path(), kPort);
    EXPECT_EQ(reply.first, c.expected) << c.name;
    EXPECT_FALSE(reply.second) << c.name;
  }
  // None of the refusals used the code up; an 80-character label of
  // multi-byte characters is fine.
  std::string label;
  // Each character is two bytes in UTF-8, so this label has 80 characters in 160 bytes and passes
  // only if the limit counts characters.
  for (int i = 0; i < 80; ++i) label += "\xc3\xa9";
  EXPECT_EQ(pair_with({{"agent_id", "a"}, {"code", good}, {"label", label}}).first, 200);
}

TEST_F(McpPairing, RepairingReplacesAndRevokingRemoves) {
  const std::string old_token = paired_token("codex");
  const std::string other = paired_token("claude");
  const std::string new_token = paired_token("codex");
  EXPECT_FALSE(mcp_http::authorized(dir.path(), old_token));
  EXPECT_TRUE(mcp_http::authorized(dir.path(), new_token));
  EXPECT_TRUE(mcp_http::authorized(dir.path(), other));
  for (const std::string& bad : {std::string(), std::string(64, 'g'), new_token.substr(0, 63)})
    EXPECT_FALSE(mcp_http::authorized(dir.path(), bad)) << bad;

  auto listed = mcp_http::control(dir.path(), "mcp.pairings.list", ordered_json::object()).value();
  ASSERT_EQ(listed["pairings"].size(), 2u);
  // `codex` was paired first but is listed last after being paired again, and its old entry is
  // gone, which leaves two.
  EXPECT_EQ(listed["pairings"][0]["agent_id"], "claude");
  EXPECT_EQ(listed["pairings"][1]["agent_id"], "codex");
  EXPECT_EQ(listed["pairings"][1]["label"], "");

  // Revoking an unknown agent must leave the file byte for byte as it was.
  const std::string before = file_text(dir / "mcp-pairings.json");
  EXPECT_EQ(fail_text("mcp.pairings.revoke", {{"agent_id", "nobody"}}), "unknown agent_id");
  EXPECT_EQ(file_text(dir / "mcp-pairings.json"), before);
  for (const auto& params : {ordered_json::object(), ordered_json{{"agent_id", "a/b"}},
                             ordered_json{{"agent_id", std::string(129, 'a')}},
                             ordered_json{{"agent_id", "codex"}, {"x", 1}}, ordered_json{{"agent_id", 5}}})
    EXPECT_EQ(fail_text("mcp.pairings.revoke", params), "agent_id required") << params;

  auto revoked = mcp_http::control(dir.path(), "mcp.pairings.revoke", {{"agent_id", "codex"}});
  ASSERT_TRUE(revoked.ok());
  EXPECT_EQ(revoked->dump(), R"({"revoked":"codex"})");
  EXPECT_FALSE(mcp_http::authorized(dir.path(), new_token));
  EXPECT_TRUE(mcp_http::authorized(dir.path(), other));
}

TEST_F(McpPairing, ForeignMembersAreCarriedAndMissingOnesListedAsNull) {
  // The pairing below must accept this file, so the test relies on `dir.write` leaving it with
  // mode 0600. The old entry's digest is just "ab": its length is not checked on reading.
  dir.write("mcp-pairings.json",
            R"({"schema":1,"pairings":[{"agent_id":"old","token_sha256":"ab","note":{"x":[1]}}]})");
  paired_token("new");
  const auto stored = ordered_json::parse(file_text(dir / "mcp-pairings.json"));
  // Adding a pairing rewrites the file, yet the old entry keeps its unknown `note` and its place
  // ahead of the new one.
  EXPECT_EQ(stored["pairings"][0].dump(), R"({"agent_id":"old","token_sha256":"ab","note":{"x":[1]}})");
  auto listed = mcp_http::control(dir.path(), "mcp.pairings.list", ordered_json::object());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["pairings"][0].dump(), R"({"agent_id":"old","label":null,"paired_at":null})");
}

TEST_F(McpPairing, WidenedOrForeignFilesAreNeverRead) {
  const std::string token = paired_token("codex");
  const auto pairings = dir / "mcp-pairings.json";
  const std::string refusal = pairings.string() + " must be a regular 0600 file owned by this user";

  ASSERT_EQ(chmod(pairings.c_str(), 0644), 0);
  // The token is still the right one; it is refused because the file that would confirm it may not
  // be read.
  EXPECT_FALSE(mcp_http::authorized(dir.path(), token));
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()), refusal);
  // The code file has its own mode and is still readable, so `code()` works and the 500 comes from
  // the pairings file.
  EXPECT_EQ(
      mcp_http::pair(ordered_json({{"agent_id", "b"}, {"code", code()}}).dump(), dir.path(), kPort).first,
      500);
  ASSERT_EQ(chmod(pairings.c_str(), 0600), 0);
  EXPECT_TRUE(mcp_http::authorized(dir.path(), token));

  // A link in place of the code file is refused, not followed.
  const auto code_path = dir / "mcp-pairing.code";
  std::filesystem::remove(code_path);
  dir.write("elsewhere", std::string(64, 'a'));
  std::filesystem::create_symlink(dir / "elsewhere", code_path);
  EXPECT_EQ(fail_text("mcp.pairing.code", ordered_json::object()),
            code_path.string() + " must be a regular 0600 file owned by this user");
  // The submitted code equals the content of the link's target. Following the link would make it
  // match, so 500 rather than 200 shows that the link itself was refused.
  EXPECT_EQ(mcp_http::pair(ordered_json({{"agent_id", "b"}, {"code", std::string(64, 'a')}}).dump(),
                           dir.path(), kPort)
                .first,
            500);

  // Content that is not a pairings document.
  dir.write("mcp-pairings.json", R"({"schema":2,"pairings":[]})");
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()), "mcp-pairings.json: unsupported content");
  // An entry without `token_sha256` makes the whole file unsupported, whereas a missing `label` or
  // `paired_at` is merely listed as null.
  dir.write("mcp-pairings.json", R"({"schema":1,"pairings":[{"agent_id":"a"}]})");
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()), "mcp-pairings.json: unsupported content");
  dir.write("mcp-pairings.json", "{");
  // `rfind` with position 0 is a starts-with test; the parser's own message follows the prefix and
  // is not pinned.
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()).rfind("mcp-pairings.json: ", 0), 0u);
}

TEST_F(McpPairing, FailedWriteLeavesNoTemporaryFile) {
  // A directory in the target's place makes the final rename fail.
  const auto target = dir / "mcp-pairings.json";
  // Writing `keep` beneath that name is what makes the target a directory, and a file cannot be
  // renamed over a directory.
  dir.write("mcp-pairings.json/keep", "old");
  const auto written = mcp_http::secure_write(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind(target.string() + ": ", 0), 0u) << written.error();
  EXPECT_EQ(file_text(target / "keep"), "old");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // The directory itself is the one entry left, so the temporary file was removed on the failure
  // path.
  EXPECT_EQ(names, std::vector<std::string>{"mcp-pairings.json"});
}
