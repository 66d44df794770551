/*
 * Checks mcp_http from the byte level up to a running service. The first tests feed raw requests
 * to the reader and compare serialized responses; the next drive pairing codes and tokens through
 * files in a temporary directory, JSON-RPC through a recording daemon double, and header checks
 * through route(). The last group starts the real service and talks to it over loopback TCP and
 * its Unix socket. Pairing tests follow one order: obtain a code, exchange it for a token, then
 * use the token. A code survives refused attempts and is spent by the first success.
 */
#include "mcp/mcp_http.h"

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

// In-process tests open no socket on this port; it is just what pair() puts into the returned URL
// and what route() expects in Host and Origin. post() spells the same number out in its Host line,
// so the two have to change together.
constexpr std::uint16_t kPort = 47123;

// Builds a POST whose Host is right for kPort and whose Content-Length always matches the body, so
// a case differs only in what it passes in. Each header in extra_headers must end with \r\n,
// because the Content-Length line is appended directly after it; a body of "{}" gives
// "Content-Length: 2".
std::string post(std::string_view path, std::string_view extra_headers, std::string_view body) {
  std::string out = "POST " + std::string(path) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:47123\r\n";
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// -1 for NeedMore, 0 for a complete request, else the refusal code.
int verdict(const mcp_http::ReadOutcome& outcome) {
  // Once NeedMore and the int refusal are ruled out, the outcome holds a Request. Tests therefore
  // assert a verdict of 0 before they call std::get<Request>, which would throw on another
  // alternative.
  if (std::holds_alternative<mcp_http::NeedMore>(outcome)) return -1;
  if (const int* code = std::get_if<int>(&outcome)) return *code;
  return 0;
}

std::string head_of_size(std::size_t size) {
  // A request line and one filler header whose head is exactly `size` bytes.
  std::string head = "GET /mcp HTTP/1.1\r\nX-Fill: ";
  // The prefix is 27 bytes, so a size of 8192 adds 8165 filler characters. A size below 27 would
  // wrap the unsigned subtraction. The blank line that ends a head is left out so that callers can
  // append all, part or none of it.
  head += std::string(size - head.size(), 'a');
  return head;
}

std::string file_text(const std::filesystem::path& path) { return support::slurp(path); }

// Masks off the file type bits, so a regular file with st_mode 0100600 yields 0600. stat() follows
// symbolic links, so for a link this is the mode of its target. If stat fails, the failure is
// recorded and the zeroed struct gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace

// The blank line may start at offset 8192 at the latest. While input is incomplete, the reader
// must ask for more as long as the bytes so far could still meet that limit: 8192 bytes of head
// plus "\r" can, so the verdict is -1. 8193 bytes of head cannot, because offset 8192 already
// holds an 'a', so the answer is 431 without waiting for the rest.
TEST(McpHttpReader, LimitsAndMalformedRequests) {
  // This is the largest body accepted. The neighbouring case announces 65537 and sends no body at
  // all, which shows that 413 is decided from the header, before any of the body has arrived.
  const std::string big(65536, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    // Uses the numbering of verdict(): -1 for more input wanted, 0 for a complete request,
    // otherwise the HTTP status of the refusal.
    int expected;
  } cases[] = {
      {"head ending at offset 8192", head_of_size(8192) + "\r\n\r\n", 0},
      {"head ending at offset 8193", head_of_size(8193) + "\r\n\r\n", 431},
      {"8193 bytes, terminator may still come", head_of_size(8192) + "\r", -1},
      {"8195 bytes, terminator may still come", head_of_size(8192) + "\r\n\r", -1},
      {"8194 bytes, terminator may start at 8190", head_of_size(8190) + "\r\n\r\n", 0},
      {"8193 bytes, terminator may start at 8190", head_of_size(8190) + "\r\n\r", -1},
      {"8193 bytes that cannot begin a terminator", head_of_size(8193), 431},
      {"8195 bytes that cannot begin a terminator", head_of_size(8192) + "\r\nX", 431},
      {"too long to hold a terminator in time", head_of_size(8196), 431},
      {"body of 65536", post("/mcp", "", big), 0},
      {"content length 65537", "POST /mcp HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
      {"content length with plus", "POST /mcp HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400},
      {"content length with letter", "POST /mcp HTTP/1.1\r\nContent-Length: 1a\r\n\r\nx", 400},
      {"content length empty", "POST /mcp HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"content length overflowing", "POST /mcp HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"content length with leading zeros", "POST /mcp HTTP/1.1\r\nContent-Length: 0000000000000000000000001\r\n\r\nx", 0},
      {"content length padded", "POST /mcp HTTP/1.1\r\nContent-Length:   1  \r\n\r\nx", 0},
      {"post without length", "POST /mcp HTTP/1.1\r\nHost: a\r\n\r\n", 411},
      {"get without length", "GET /mcp HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"transfer encoding", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\nx", 411},
      {"body longer than announced", "POST /mcp HTTP/1.1\r\nContent-Length: 1\r\n\r\nxy", 400},
      {"body still coming", "POST /mcp HTTP/1.1\r\nContent-Length: 3\r\n\r\nxy", -1},
      {"two host headers", "GET /mcp HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"two accept headers are fine", "GET /mcp HTTP/1.1\r\nAccept: a\r\naccept: b\r\n\r\n", 0},
      {"space before colon", "GET /mcp HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"header without colon", "GET /mcp HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"empty header name", "GET /mcp HTTP/1.1\r\n: a\r\n\r\n", 400},
      {"two-word request line", "GET /mcp\r\nHost: a\r\n\r\n", 400},
      {"double space in request line", "GET  /mcp HTTP/1.1\r\n\r\n", 400},
      {"unknown HTTP version", "GET /mcp HTTP/2\r\n\r\n", 400},
      {"HTTP/1.0", "GET /mcp HTTP/1.0\r\n\r\n", 0},
      {"head not UTF-8", "GET /mcp HTTP/1.1\r\nX: \xff\r\n\r\n", 400},
      {"too short to judge", "GET", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(mcp_http::read_request(c.bytes)), c.expected) << c.name;
}

// The request mixes header case, padding and a query string to show what the parser normalizes.
// Header names are stored in lower case, the spaces and tab around a value are trimmed while the
// inner space stays, and the path keeps "?x=1".
TEST(McpHttpReader, ParsesFieldsAndNeedsMoreForEveryPrefix) {
  const std::string bytes =
      "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Thing:  spaced value \t\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const auto outcome = mcp_http::read_request(bytes);
  ASSERT_EQ(verdict(outcome), 0);
  const auto& request = std::get<mcp_http::Request>(outcome);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/mcp?x=1");
  EXPECT_EQ(request.header("x-thing"), "spaced value");
  EXPECT_EQ(request.header("host"), "127.0.0.1:9");
  EXPECT_EQ(request.header("X-Thing"), std::nullopt) << "lookups take lower-case names";
  EXPECT_EQ(request.body, "{}");
  // Cuts the request at each length short of the full one, as a slow connection might deliver it.
  // That includes cuts inside the Content-Length line and after zero or one of the two body bytes.
  // No cut may be taken for a complete or malformed request; n stops before bytes.size(), where
  // the request is complete.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(verdict(mcp_http::read_request(bytes.substr(0, n))), -1) << n;
}

// Pins the exact header order as well as the values. Content-Length counts the compact dump, not
// the text that was parsed: {"a":[1,"x"]} is 13 bytes although the source has extra spaces. A
// reply without a body has length 0 and no Content-Type, and the 405 adds Allow.
TEST(McpHttpWriter, ResponsesByteForByte) {
  EXPECT_EQ(mcp_http::response_bytes(405, std::nullopt),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nAllow: POST\r\n\r\n");
  EXPECT_EQ(mcp_http::response_bytes(200, ordered_json::parse(R"({"a": [1, "x"]})")),
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nContent-Type: application/json\r\n\r\n{\"a\":[1,\"x\"]}");
  // The status line is 44 characters, the line break makes 46, and "Co" begins the next header,
  // which gives 48.
  EXPECT_EQ(mcp_http::response_bytes(431, std::nullopt).substr(0, 48),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nCo");
  // 503 has no phrase of its own here and falls back to the text for 500.
  EXPECT_EQ(mcp_http::reason(503), "Internal Server Error");
}

// Runs the pairing functions in-process, with no endpoint listening. All state lies in two files
// in dir: mcp-pairing.code holds the current code and mcp-pairings.json the paired agents. Each
// test gets a new fixture and so starts with neither file.
class McpPairing : public ::testing::Test {
 protected:
  support::TempDir dir;

  // Fetches the current pairing code, creating one if none is pending, so repeated calls agree
  // until the code is used or renewed. A failure is recorded and gives an empty string, so the
  // caller carries on with a code that cannot pair.
  std::string code() {
    auto made = mcp_http::control(dir.path(), "mcp.pairing.code", ordered_json::object());
    EXPECT_TRUE(made.ok());
    return made.ok() ? (*made)["code"].get<std::string>() : "";
  }

  mcp_http::Reply pair_with(const ordered_json& body) {
    return mcp_http::pair(body.dump(), dir.path(), kPort);
  }

  // Takes a code for every pairing, since a successful one spends it; this is what lets a test
  // pair several agents in a row. It is meant for pairings that have to succeed, because it reads
  // the token out of the reply body.
  std::string paired_token(const std::string& agent) {
    const auto reply = pair_with({{"agent_id", agent}, {"code", code()}});
    EXPECT_EQ(reply.first, 200);
    return (*reply.second)["token"].get<std::string>();
  }

  // Runs an operation that must fail and returns its error text for comparison. An unexpected
  // success is recorded with the operation's name and gives an empty string, so the caller's
  // comparison fails as well.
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
  // ordered_json keeps insertion order, so the first nine characters of the dump prove that "code"
  // is the first member.
  EXPECT_EQ(object.dump().substr(0, 9), R"({"code":")");
  EXPECT_TRUE(mcp_http::is_token(object["code"].get<std::string>()));
  // No endpoint is running in this test, so the operation reports itself as disabled and has no
  // URLs to give. The McpEndpoint fixture expects true and both URLs from the same operation.
  EXPECT_EQ(object["enabled"], false);
  EXPECT_TRUE(object["pair_url"].is_null());
  EXPECT_TRUE(object["mcp_url"].is_null());
  // The file holds the bare code, with no trailing newline and no JSON around it.
  EXPECT_EQ(file_text(dir / "mcp-pairing.code"), object["code"].get<std::string>());
  EXPECT_EQ(mode_of(dir / "mcp-pairing.code"), 0600u);

  EXPECT_EQ(code(), object["code"]);
  auto renewed = mcp_http::control(dir.path(), "mcp.pairing.renew", ordered_json::object());
  ASSERT_TRUE(renewed.ok());
  // Renewing replaces a code that is still unused, and the next plain request returns the new one,
  // so the old code is no longer the current one.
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
  // The pairing just made spent the code and removed mcp-pairing.code, so one name remains. A
  // leftover temporary file would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"mcp-pairings.json"});
  EXPECT_EQ(mode_of(dir / "mcp-pairings.json"), 0600u);
}

// Follows one code through its life: the first pairing returns a token and the URL, and the second
// attempt with the same code gets 401 and no body. It then compares what is stored with what is
// listed.
TEST_F(McpPairing, CodeIsGoodForOnePairing) {
  const std::string good = code();
  const auto first = pair_with({{"agent_id", "claude-code"}, {"label", "Laptop"}, {"code", good}});
  ASSERT_EQ(first.first, 200);
  const auto& answer = *first.second;
  EXPECT_EQ(answer.dump().substr(0, 10), R"({"token":")");
  EXPECT_EQ(answer["url"], "http://127.0.0.1:47123/mcp");
  const std::string token = answer["token"];
  EXPECT_TRUE(mcp_http::authorized(dir.path(), token));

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
  // The file keeps the SHA-256 of the token, so the token itself can be read just once, from the
  // pairing reply. The search for the full token text below confirms that it does not appear
  // anywhere else in the file.
  EXPECT_EQ(pairing["token_sha256"], mcp_http::sha256_hex(token));
  EXPECT_TRUE(pairing["paired_at"].is_number_integer());
  EXPECT_EQ(file_text(dir / "mcp-pairings.json").find(token), std::string::npos);

  auto listed = mcp_http::control(dir.path(), "mcp.pairings.list", ordered_json::object());
  ASSERT_TRUE(listed.ok());
  // paired_at depends on the clock, so its value is taken from the stored entry and spliced into
  // the expected text. Comparing the whole dump also shows that the listing leaves token_sha256
  // out.
  EXPECT_EQ((*listed)["pairings"][0].dump(),
            R"({"agent_id":"claude-code","label":"Laptop","paired_at":)" +
                pairing["paired_at"].dump() + "}");
}

// Separates two kinds of refusal. A well-formed body whose code does not match gets 401, even if
// the code is merely one character short or in upper case. A body that breaks the rules for
// members, label or agent id gets 400, even with the right code.
TEST_F(McpPairing, RefusedPairingBodiesAndCodes) {
  // All cases share this one code, so the successful pairing at the end works only if none of the
  // refusals before it spent or replaced the code.
  const std::string good = code();
  std::string upper = good;
  // std::toupper is undefined for negative values, so each char goes through unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string body;
    int expected;
  } cases[] = {
      {"upper-case code", ordered_json({{"agent_id", "a"}, {"code", upper}}).dump(), 401},
      {"other code", ordered_json({{"agent_id", "a"}, {"code", std::string(64, 'a')}}).dump(), 401},
      {"short code", ordered_json({{"agent_id", "a"}, {"code", good.substr(1)}}).dump(), 401},
      {"label of 81", ordered_json({{"agent_id", "a"}, {"code", good}, {"label", std::string(81, 'l')}}).dump(), 400},
      {"label with tab", ordered_json({{"agent_id", "a"}, {"code", good}, {"label", "a\tb"}}).dump(), 400},
      {"label with C1 control", ordered_json({{"agent_id", "a"}, {"code", good}, {"label", "a\xc2\x85"}}).dump(), 400},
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
  // Each "\xc3\xa9" is one character in two bytes, so the label is 160 bytes long. Its acceptance
  // shows that the limit of 80 counts characters; a byte count would refuse it, just as the 81
  // plain letters above are refused.
  for (int i = 0; i < 80; ++i) label += "\xc3\xa9";
  EXPECT_EQ(pair_with({{"agent_id", "a"}, {"code", good}, {"label", label}}).first, 200);
}

// An agent id has at most one entry. Pairing "codex" a second time makes its first token worthless
// at once, while the token of "claude" is untouched by both the replacement and the later
// revocation.
TEST_F(McpPairing, RepairingReplacesAndRevokingRemoves) {
  const std::string old_token = paired_token("codex");
  const std::string other = paired_token("claude");
  const std::string new_token = paired_token("codex");
  EXPECT_FALSE(mcp_http::authorized(dir.path(), old_token));
  EXPECT_TRUE(mcp_http::authorized(dir.path(), new_token));
  EXPECT_TRUE(mcp_http::authorized(dir.path(), other));
  // Covers an empty token, one of the right length made of a letter outside the hex digits, and a
  // valid token cut to 63 characters, so that a matching prefix is not enough.
  for (const std::string& bad : {std::string(), std::string(64, 'g'), new_token.substr(0, 63)})
    EXPECT_FALSE(mcp_http::authorized(dir.path(), bad)) << bad;

  auto listed = mcp_http::control(dir.path(), "mcp.pairings.list", ordered_json::object()).value();
  ASSERT_EQ(listed["pairings"].size(), 2u);
  // "codex" was paired first but is listed second, since its second pairing put the new entry
  // after "claude". Its label is an empty string rather than null, because pairing without a label
  // stores "".
  EXPECT_EQ(listed["pairings"][0]["agent_id"], "claude");
  EXPECT_EQ(listed["pairings"][1]["agent_id"], "codex");
  EXPECT_EQ(listed["pairings"][1]["label"], "");

  // Revoking an agent that is not paired must fail and leave the file byte for byte as it was.
  const std::string before = file_text(dir / "mcp-pairings.json");
  EXPECT_EQ(fail_text("mcp.pairings.revoke", {{"agent_id", "nobody"}}), "unknown agent_id");
  EXPECT_EQ(file_text(dir / "mcp-pairings.json"), before);
  // Malformed parameters get a different error from an unknown agent: a missing, non-text,
  // overlong or badly spelled id and an extra member are all answered with "agent_id required". A
  // well-formed id that is not paired, such as "nobody", gets "unknown agent_id".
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
  // This entry has no label or paired_at but carries a member the service does not use. The file
  // written here must end up with mode 0600 and belong to this user, since any other would be
  // refused before its content is read.
  dir.write("mcp-pairings.json",
            R"({"schema":1,"pairings":[{"agent_id":"old","token_sha256":"ab","note":{"x":[1]}}]})");
  // Pairing another agent forces a read, change and rewrite of the whole document. The old entry
  // has to come out of it with the same members in the same order, nested note included.
  paired_token("new");
  const auto stored = ordered_json::parse(file_text(dir / "mcp-pairings.json"));
  EXPECT_EQ(stored["pairings"][0].dump(), R"({"agent_id":"old","token_sha256":"ab","note":{"x":[1]}})");
  auto listed = mcp_http::control(dir.path(), "mcp.pairings.list", ordered_json::object());
  ASSERT_TRUE(listed.ok());
  // The listing shows a fixed set of three members: absent ones become null, while the note and
  // the digest do not appear.
  EXPECT_EQ((*listed)["pairings"][0].dump(), R"({"agent_id":"old","label":null,"paired_at":null})");
}

// Both files are checked for type, owner and mode before use, and each caller reports a refusal in
// its own way: control() returns the message, pair() answers 500 and authorized() simply says no.
TEST_F(McpPairing, WidenedOrForeignFilesAreNeverRead) {
  const std::string token = paired_token("codex");
  const auto pairings = dir / "mcp-pairings.json";
  const std::string refusal = pairings.string() + " must be a regular 0600 file owned by this user";

  // The owner can still read a 0644 file, so what fails below is the mode check and not the open.
  // The content stays the same, which is why the token works again once the mode is back to 0600.
  ASSERT_EQ(chmod(pairings.c_str(), 0644), 0);
  EXPECT_FALSE(mcp_http::authorized(dir.path(), token));
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()), refusal);
  // The pairing at the top spent its code, so code() makes a new one here. The request is
  // therefore valid in itself, and the 500 comes from the pairings file alone.
  EXPECT_EQ(mcp_http::pair(ordered_json({{"agent_id", "b"}, {"code", code()}}).dump(), dir.path(), kPort).first,
            500);
  ASSERT_EQ(chmod(pairings.c_str(), 0600), 0);
  EXPECT_TRUE(mcp_http::authorized(dir.path(), token));

  // A link in place of the code file is refused, not followed.
  const auto code_path = dir / "mcp-pairing.code";
  std::filesystem::remove(code_path);
  // The link's target holds exactly the code that is sent below. If the link were followed, that
  // code would match and the pairing would succeed; 500 shows that it was refused. The error text
  // names the link's path, not the target's.
  dir.write("elsewhere", std::string(64, 'a'));
  std::filesystem::create_symlink(dir / "elsewhere", code_path);
  EXPECT_EQ(fail_text("mcp.pairing.code", ordered_json::object()),
            code_path.string() + " must be a regular 0600 file owned by this user");
  EXPECT_EQ(mcp_http::pair(ordered_json({{"agent_id", "b"}, {"code", std::string(64, 'a')}}).dump(),
                           dir.path(), kPort)
                .first,
            500);

  // Content that is not a pairings document.
  dir.write("mcp-pairings.json", R"({"schema":2,"pairings":[]})");
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()), "mcp-pairings.json: unsupported content");
  dir.write("mcp-pairings.json", R"({"schema":1,"pairings":[{"agent_id":"a"}]})");
  // An entry needs token_sha256 besides agent_id. The test before this one shows that those two
  // members are enough, so the missing digest is what makes this document unsupported.
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()), "mcp-pairings.json: unsupported content");
  dir.write("mcp-pairings.json", "{");
  // rfind with position 0 tests for a prefix. The rest of the message describes the parse failure
  // and is deliberately not pinned.
  EXPECT_EQ(fail_text("mcp.pairings.list", ordered_json::object()).rfind("mcp-pairings.json: ", 0), 0u);
}

TEST_F(McpPairing, FailedWriteLeavesNoTemporaryFile) {
  // A directory in the target's place makes the final rename fail.
  const auto target = dir / "mcp-pairings.json";
  dir.write("mcp-pairings.json/keep", "old");
  // The new content goes to a temporary file first and is renamed over the target, which cannot
  // succeed when the target is a directory. The write must then report an error starting with the
  // target's path, leave "keep" alone and remove its temporary file.
  const auto written = mcp_http::secure_write(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind(target.string() + ": ", 0), 0u) << written.error();
  EXPECT_EQ(file_text(target / "keep"), "old");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mcp-pairings.json"});
}

// --- JSON-RPC -------------------------------------------------------------

namespace {

// Takes the daemon's place in-process: it records each request in seen and answers each with the
// same reply, which a test sets beforehand. seen grows until a test clears it. The handler
// captures this, so the object must outlive every handler taken from it and must not move.
struct FakeDaemon {
  std::vector<protocol::Request> seen;
  ordered_json reply;

  mcp_http::RequestHandler handler() {
    return [this](const protocol::Request& request) {
      seen.push_back(request);
      return reply;
    };
  }
};

// The fixed id "x" never equals the generated request id, yet tests using this reply expect
// success, so ids are not compared on this path.
ordered_json success_reply(const ordered_json& result) {
  return {{"v", 1}, {"kind", "response"}, {"id", "x"}, {"ok", true}, {"result", result}};
}

mcp_http::Reply call(FakeDaemon& daemon, const ordered_json& message) {
  return mcp_http::rpc(message.dump(), daemon.handler());
}

// A discarded value means that the arguments member is left out altogether. That is a different
// request from one with "arguments": null, and both have to be tested.
ordered_json tool_call(const std::string& name, const ordered_json& arguments) {
  ordered_json params = {{"name", name}};
  if (!arguments.is_discarded()) params["arguments"] = arguments;
  return {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}};
}

}  // namespace

// Shows which failures are HTTP errors and which are JSON-RPC errors. A message that cannot be
// read or has a bad envelope gets 400 with a null id. Once the envelope holds, an unknown method
// or tool gets 200 with an error object and the caller's id. Ids may be strings or integers, up to
// the largest unsigned 64-bit value; a message without an id is a notification and gets 202 with
// no body.
TEST(McpRpc, EnvelopeErrorsAndPlainMethods) {
  FakeDaemon daemon;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string response;  // compact JSON, empty for no body
  } cases[] = {
      {"not JSON", "{", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"batch", "[]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batches and non-object messages are not supported"}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"whatever"})", 202, ""},
      {"float id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"ping", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":-3,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32601,"message":"Method not found"}})"},
      {"missing method", R"({"jsonrpc":"2.0","id":18446744073709551615})", 200,
       R"({"jsonrpc":"2.0","id":18446744073709551615,"error":{"code":-32601,"message":"Method not found"}})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"rm"}})", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Tool rm not found"}})"},
      // A body that nests thousands of levels deep fits the 64 KiB limit; it
      // is refused as unreadable instead of being copied until the stack runs out.
      {"nested beyond the reader's limit",
       R"({"jsonrpc":"2.0","id":4,"method":"ping","params":)" + std::string(30000, '[') +
           std::string(30000, ']') + "}",
       400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const auto& c : cases) {
    // The endpoint's own thread, whose stack is the one a deep value would exhaust.
    std::pair<int, std::optional<ordered_json>> reply;
    std::thread([&] { reply = mcp_http::rpc(c.body, daemon.handler()); }).join();
    EXPECT_EQ(reply.first, c.status) << c.name;
    EXPECT_EQ(reply.second ? reply.second->dump() : "", c.response) << c.name;
  }
  // None of these messages may reach the daemon, not even the tools/call with an unknown tool
  // name.
  EXPECT_TRUE(daemon.seen.empty());
}

TEST(McpRpc, InitializeAndToolList) {
  FakeDaemon daemon;
  // Each pair is the version asked for and the version expected back. A supported version is
  // echoed; an unknown one or none at all is answered with 2025-11-25.
  for (const auto& [asked, answered] : std::vector<std::pair<ordered_json, std::string>>{
           {"2025-06-18", "2025-06-18"}, {"2099-01-01", "2025-11-25"}, {nullptr, "2025-11-25"}}) {
    ordered_json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", ordered_json::object()}};
    // Null in the table stands for a request that has no protocolVersion member.
    if (!asked.is_null()) message["params"]["protocolVersion"] = asked;
    const auto reply = call(daemon, message);
    ASSERT_EQ(reply.first, 200);
    const auto& result = (*reply.second)["result"];
    EXPECT_EQ(result["protocolVersion"], answered);
    EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"pimlax-mcp-server","version":"0.1.0"})");
    EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{"listChanged":true}})");
    EXPECT_EQ(result["instructions"].get<std::string>().substr(0, 40), "Use measured, matching calibration only.");
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    // Compares the names as a list, so a change in member order fails as well as a missing or
    // extra member. The tool names further down are compared in the same way.
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
  }

  const auto listed = call(daemon, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(listed.first, 200);
  const auto& tools = (*listed.second)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["annotations"].dump(),
              R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
    EXPECT_EQ(tool["inputSchema"]["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(tool["outputSchema"]["required"].dump(), R"(["data"])");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pimlax_get_status", "pimlax_list_models", "pimlax_get_calibration",
                                             "pimlax_get_settings", "pimlax_get_operation"}));
  // tools[2] is pimlax_get_calibration, going by the order checked just above. Its pattern allows
  // 1 to 255 characters and no leading hyphen, the same limits the argument test below probes with
  // 255 and 256 characters.
  EXPECT_EQ(tools[2]["inputSchema"].dump(),
            R"({"type":"object","properties":{"model":{"type":"string","pattern":"^(?!-)[A-Za-z0-9._:-]{1,255}$","description":"Exact registered Pimlax model ID"}},"required":["model"],"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false})");
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  // Pins the total size of the description, so any edit to its text or schemas that changes the
  // length has to update this number too.
  EXPECT_EQ(mcp_http::server_description().size(), 8500u);
}

// Each valid call must turn into exactly one daemon request with the right operation. Each invalid
// one must be answered with a tool error while the daemon sees nothing. Missing, null and empty
// arguments are equivalent for a tool that takes none, but an array is refused even when empty.
TEST(McpRpc, ToolArgumentsAreCheckedBeforeTheDaemonIsAsked) {
  FakeDaemon daemon;
  daemon.reply = success_reply({{"state", "idle"}});
  const ordered_json none = ordered_json::value_t::discarded;
  struct Case {
    std::string tool;
    ordered_json arguments;
    // The daemon operation the tool maps to; the tool name and the operation name are unrelated
    // strings, so the mapping is spelled out per case.
    std::string op;  // empty: refused as invalid input
  } cases[] = {
      {"pimlax_get_status", none, "status"},
      {"pimlax_get_status", nullptr, "status"},
      {"pimlax_get_status", ordered_json::object(), "status"},
      {"pimlax_get_status", {{"x", 1}}, ""},
      {"pimlax_get_status", ordered_json::array(), ""},
      {"pimlax_list_models", ordered_json::object(), "models.list"},
      {"pimlax_get_calibration", {{"model", "qwen3:8b-Q4_K_M"}}, "calibration.show"},
      {"pimlax_get_calibration", {{"model", "-qwen"}}, ""},
      {"pimlax_get_calibration", {{"model", std::string(256, 'm')}}, ""},
      {"pimlax_get_calibration", {{"model", std::string(255, 'm')}}, "calibration.show"},
      {"pimlax_get_calibration", {{"model", "a/b"}}, ""},
      {"pimlax_get_settings", {{"model", "m"}, {"x", 1}}, ""},
      {"pimlax_get_settings", {{"model", 3}}, ""},
      {"pimlax_get_settings", ordered_json::object(), ""},
      {"pimlax_get_settings", {{"model", "m"}}, "settings.get"},
      {"pimlax_get_operation", {{"operation_id", "a.b"}}, ""},
  };
  for (const auto& c : cases) {
    // Without this, requests from earlier cases would stay in seen, and the checks for none or
    // exactly one would fail.
    daemon.seen.clear();
    const auto reply = call(daemon, tool_call(c.tool, c.arguments));
    ASSERT_EQ(reply.first, 200);
    const auto& result = (*reply.second)["result"];
    if (c.op.empty()) {
      EXPECT_EQ(result.dump(), R"({"content":[{"type":"text","text":"Input validation error: Invalid arguments for tool )" +
                                   c.tool + R"("}],"isError":true})")
          << c.tool << " " << c.arguments;
      EXPECT_TRUE(daemon.seen.empty());
      continue;
    }
    ASSERT_EQ(daemon.seen.size(), 1u) << c.tool;
    const auto& request = daemon.seen[0];
    EXPECT_EQ(request.op, c.op);
    // An id is "mcp-" followed by 64 characters in token form, 68 in all. The expected epoch and
    // revision stay unset on these requests.
    EXPECT_EQ(request.id.size(), 68u);
    EXPECT_EQ(request.id.substr(0, 4), "mcp-");
    EXPECT_TRUE(mcp_http::is_token(request.id.substr(4)));
    EXPECT_FALSE(request.expected_epoch);
    EXPECT_FALSE(request.expected_revision);
    // Arguments that are missing or null reach the daemon as an empty object; an object is passed
    // on unchanged.
    const ordered_json expected_params = c.arguments.is_object() ? c.arguments : ordered_json::object();
    EXPECT_EQ(request.params, expected_params);
    // The result carries the data twice: as JSON text inside content, for clients that read text,
    // and as an object in structuredContent. Both wrap the daemon's result in "data".
    EXPECT_EQ(result.dump(),
              R"({"content":[{"type":"text","text":"{\"data\":{\"state\":\"idle\"}}"}],"structuredContent":{"data":{"state":"idle"}},"isError":false})");
  }
}

// A failing daemon reply still gives HTTP 200 and a normal result; the failure shows in isError
// and in data.error. The outcome member tells two situations apart: "refused" when ok is false,
// and "unknown" when the reply cannot be interpreted, such as ok being the number 1 or result
// being an array.
TEST(McpRpc, DaemonRepliesBecomeToolResults) {
  FakeDaemon daemon;
  const std::string unknown_outcome =
      "Invalid daemon response version, kind, ID or payload. Outcome unknown; inspect status and "
      "operations before any further mutation. No automatic retry.";
  struct Case {
    std::string name;
    ordered_json reply;
    // A refusal keeps the daemon's code, message and retryable flag. If the daemon sent no error
    // object, these default to DAEMON_PROTOCOL, an empty message and false.
    ordered_json error;  // expected "error" member of the data, or null for success
  } cases[] = {
      {"refused",
       {{"v", 1}, {"kind", "response"}, {"id", "x"}, {"ok", false},
        {"error", {{"code", "NOT_READY"}, {"message", "status failed"}, {"retryable", false}}}},
       {{"code", "NOT_READY"}, {"message", "status failed"}, {"retryable", false}, {"outcome", "refused"}}},
      {"refused without error object",
       {{"ok", false}},
       {{"code", "DAEMON_PROTOCOL"}, {"message", ""}, {"retryable", false}, {"outcome", "refused"}}},
      {"ok not boolean",
       {{"ok", 1}, {"result", ordered_json::object()}},
       {{"code", "DAEMON_PROTOCOL"}, {"message", unknown_outcome}, {"retryable", false}, {"outcome", "unknown"}}},
      {"result not object",
       success_reply(ordered_json::array()),
       {{"code", "DAEMON_PROTOCOL"}, {"message", unknown_outcome}, {"retryable", false}, {"outcome", "unknown"}}},
  };
  for (const auto& c : cases) {
    daemon.reply = c.reply;
    const auto reply = call(daemon, tool_call("pimlax_get_status", ordered_json::object()));
    ASSERT_EQ(reply.first, 200) << c.name;
    const auto& result = (*reply.second)["result"];
    EXPECT_EQ(result["isError"], true) << c.name;
    EXPECT_EQ(result["structuredContent"]["data"]["error"], c.error) << c.name;
    EXPECT_EQ(result["content"][0]["text"], result["structuredContent"].dump()) << c.name;
  }
}

// The phase is derived from the records and not sent by the daemon. A start without an end is
// "running", and an end with rc 0 is "succeeded". rc 4 counts as "cancelled" only if a cancel
// request was recorded too: 4 alone and a cancel followed by rc 1 are both "failed". An rc that is
// not a whole number gives "unknown" and no exit code, though 0.0 is accepted as 0.
TEST(McpRpc, OperationPhasesFromJournalRecords) {
  const auto start = ordered_json{{"seq", 1}, {"kind", "op-start"}, {"op_id", "op7"}};
  const auto end_with = [](const ordered_json& rc) {
    return ordered_json{{"seq", 3}, {"kind", "op-end"}, {"op_id", "op7"}, {"rc", rc}};
  };
  const auto cancel = ordered_json{{"seq", 2}, {"kind", "cancel-requested"}, {"op_id", "op7"}};
  struct Case {
    std::string name;
    ordered_json records;
    std::string phase;
    ordered_json exit_code;
    // Running and cancelled operations are not errors; failed and unknown ones are.
    bool is_error;
  } cases[] = {
      {"running", {start}, "running", nullptr, false},
      {"succeeded", {start, end_with(0)}, "succeeded", 0, false},
      {"succeeded with float rc", {start, end_with(0.0)}, "succeeded", 0, false},
      {"cancelled", {start, cancel, end_with(4)}, "cancelled", 4, false},
      {"4 without cancel", {start, end_with(4)}, "failed", 4, true},
      {"cancel but other code", {start, cancel, end_with(1)}, "failed", 1, true},
      {"rc text", {start, end_with("x")}, "unknown", nullptr, true},
      {"rc fractional", {start, end_with(1.5)}, "unknown", nullptr, true},
  };
  FakeDaemon daemon;
  for (const auto& c : cases) {
    daemon.reply = success_reply({{"records", c.records}, {"log_tail", "tail"}});
    const auto reply = call(daemon, tool_call("pimlax_get_operation", {{"operation_id", "op7"}}));
    ASSERT_EQ(reply.first, 200);
    const auto& result = (*reply.second)["result"];
    const auto& data = result["structuredContent"]["data"];
    EXPECT_EQ(data["phase"], c.phase) << c.name;
    EXPECT_EQ(data["exit_code"], c.exit_code) << c.name;
    EXPECT_EQ(result["isError"], c.is_error) << c.name;
    EXPECT_EQ(data["operation_id"], "op7");
    EXPECT_EQ(data["log_tail"], "tail");
  }

  const std::string unidentified =
      R"({"error":{"code":"DAEMON_PROTOCOL","message":"Operation records do not identify the requested job","retryable":false,"outcome":"unknown"}})";
  // Four record lists that cannot be tied to op7: an empty one, an end with no start, one in which
  // a later record names another operation, and one with an element that is not an object. A
  // single bad record spoils the whole list.
  for (const auto& records : {ordered_json::array(), ordered_json{end_with(0)},
                              ordered_json{start, {{"kind", "op-end"}, {"op_id", "other"}, {"rc", 0}}},
                              ordered_json{start, 5}}) {
    EXPECT_EQ(mcp_http::operation_result({{"records", records}}, "op7")["structuredContent"]["data"].dump(),
              unidentified)
        << records;
  }
  // Members already present keep their place.
  const auto placed = mcp_http::operation_result(
      {{"phase", "x"}, {"records", {start}}, {"log_tail", nullptr}}, "op7")["structuredContent"]["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : placed.items()) keys.push_back(key);
  // phase comes first because it was in the input, even though it is a derived member;
  // operation_id and exit_code were absent and are appended at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "records", "log_tail", "operation_id", "exit_code"}));
}

// Almost every case takes the accepted request and breaks one thing, so the status identifies the
// check that refused it. The /pair case has neither token nor Accept header, and its 400 comes
// from the empty pairing body, which shows that pairing is handled before those checks.
TEST(McpRoute, HeaderChecksInOrder) {
  support::TempDir dir;
  auto made = mcp_http::control(dir.path(), "mcp.pairing.code", ordered_json::object());
  const std::string code = (*made)["code"];
  // Pairs for real, so that route() looks the bearer token up in the files in dir just as the
  // service would.
  const auto paired = mcp_http::pair(ordered_json({{"agent_id", "a"}, {"code", code}}).dump(), dir.path(), kPort);
  const std::string token = (*paired.second)["token"];

  FakeDaemon daemon;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string good = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  // post() always writes the matching Host, so cases about Host build their request here. As with
  // post(), the headers in rest must end with \r\n.
  const auto with_host = [&](std::string_view host, std::string_view rest) {
    return "POST /mcp HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(rest) +
           "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  };
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"accepted", post("/mcp", auth + good, ping), 200},
      {"query after path", post("/mcp?x=1", auth + good, ping), 404},
      {"other path", post("/", auth + good, ping), 404},
      {"GET", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:47123\r\n\r\n", 405},
      {"host without port", with_host("127.0.0.1", auth + good), 403},
      {"host other port", with_host("127.0.0.1:1", auth + good), 403},
      {"host missing", "POST /mcp HTTP/1.1\r\n" + auth + good + "Content-Length: 2\r\n\r\n{}", 403},
      {"foreign host", with_host("evil.example:47123", auth + good), 403},
      {"localhost with 127 origin", with_host("localhost:47123", "Origin: http://127.0.0.1:47123\r\n" + auth + good), 200},
      {"foreign origin", post("/mcp", "Origin: http://evil.example\r\n" + auth + good, ping), 403},
      {"origin with https", post("/mcp", "Origin: https://127.0.0.1:47123\r\n" + auth + good, ping), 403},
      {"content type missing", post("/mcp", auth + "Accept: */*\r\n", ping), 415},
      {"content type text", post("/mcp", auth + "Content-Type: text/plain\r\nAccept: */*\r\n", ping), 415},
      {"content type mixed case with charset",
       post("/mcp", auth + "Content-Type: Application/JSON ; charset=utf-8\r\nAccept: */*\r\n", ping), 200},
      {"no token", post("/mcp", good, ping), 401},
      {"lower-case scheme", post("/mcp", "Authorization: bearer " + token + "\r\n" + good, ping), 401},
      {"unknown token", post("/mcp", "Authorization: Bearer " + std::string(64, 'a') + "\r\n" + good, ping), 401},
      {"event stream only", post("/mcp", auth + "Content-Type: application/json\r\nAccept: text/event-stream\r\n", ping), 406},
      {"no accept", post("/mcp", auth + "Content-Type: application/json\r\n", ping), 406},
      {"json with quality",
       post("/mcp", auth + "Content-Type: application/json\r\nAccept: text/html, application/json;q=0.9\r\n", ping), 200},
      {"application wildcard", post("/mcp", auth + "Content-Type: application/json\r\nAccept: application/*\r\n", ping), 200},
      {"old protocol version", post("/mcp", auth + good + "MCP-Protocol-Version: 2024-10-07\r\n", ping), 200},
      {"unknown protocol version", post("/mcp", auth + good + "MCP-Protocol-Version: 2099-01-01\r\n", ping), 400},
      {"pair goes before token and accept", post("/pair", "Content-Type: application/json\r\n", "{}"), 400},
  };
  for (const auto& c : cases) {
    const auto outcome = mcp_http::read_request(c.bytes);
    // The reader has to accept every case first; otherwise a refusal would come from parsing and
    // say nothing about route().
    ASSERT_EQ(verdict(outcome), 0) << c.name;
    const auto reply = mcp_http::route(std::get<mcp_http::Request>(outcome), dir.path(), kPort, daemon.handler());
    EXPECT_EQ(reply.first, c.status) << c.name;
    // Only the 200 replies in this table have a body; each refusal is a bare status.
    EXPECT_EQ(reply.second.has_value(), c.status == 200) << c.name;
  }
}

// --- the real service on loopback -------------------------------------------

namespace {

// Sends `bytes` and reads the whole response until the service closes.
std::string http(int port, std::string_view bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "connect failed";
  }
  // Keeps a test from hanging if the service never closes the connection. It is well above the
  // five seconds the service may spend on a silent client, which the test for that case has to sit
  // through here.
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // send() may take only part of the data, so the loop drops what was sent and continues.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test process. A failed send only ends the sending, since the service may have
  // answered already.
  while (!bytes.empty()) {
    const ssize_t put = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  std::string response;
  char chunk[4096];
  // recv() returns 0 once the service closes, which marks the end because every response says
  // Connection: close. A timeout or error ends the loop too and leaves whatever has arrived.
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, got);
  close(fd);
  return response;
}

// Without a line break find() gives npos and substr() returns the whole text, so "connect failed"
// appears as it is in a failed comparison.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// One control request over the Unix socket; the reply object.
ordered_json control_request(const std::filesystem::path& socket_path, const std::string& op,
                             const ordered_json& params = ordered_json::object()) {
  // The control socket takes one JSON object per line, so the frame must end with a newline.
  const std::string frame =
      ordered_json({{"v", 1}, {"kind", "request"}, {"id", "t1"}, {"op", op}, {"params", params}}).dump() + "\n";
  // Parsing with exceptions off turns a reply that is not JSON into a discarded value instead of a
  // parse exception.
  return ordered_json::parse(support::exchange(socket_path, frame), nullptr, false);
}

// Starts the real service for each test, with its socket, home and root inside a temporary
// directory and the endpoint on a free port. The members are initialized in the order they are
// declared, and later ones use earlier ones. service comes last and is therefore destroyed first,
// while the directories it works in still exist.
class McpEndpoint : public ::testing::Test {
 protected:
  support::TempDir dir;
  int port = support::free_tcp_port();
  // The service keeps its pairing files next to the control socket, so tests look for them here.
  std::filesystem::path daemon_dir = dir / "d";
  std::filesystem::path socket_path = daemon_dir / "control.sock";
  std::unique_ptr<support::ServiceProcess> service;

  void SetUp() override {
    support::make_daily_home(dir / "daily");
    service = std::make_unique<support::ServiceProcess>(
        std::vector<std::string>{"serve", "--socket", socket_path.string(), "--home", (dir / "daily").string(),
                                 "--mcp-http-port", std::to_string(port)},
        support::Env{{"ZUNOR_ROOT", (dir / "root").string()}, {"HOME", dir.path().string()}});
    // Waits for the announcement on stderr and then for the control socket, so no test sends a
    // request before both are up. The text also pins the URL the service prints.
    ASSERT_TRUE(service->wait_for_stderr("read-only MCP on http://127.0.0.1:" + std::to_string(port) + "/mcp\n"))
        << service->err();
    ASSERT_TRUE(service->wait_for_socket(socket_path)) << service->err();
  }

  // An empty host means the correct one for this port; a test passes its own to be refused. The
  // headers must end with \r\n, because Content-Length follows them directly.
  std::string request(std::string_view path, std::string_view headers, std::string_view body,
                      std::string_view host = {}) {
    const std::string host_text = host.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(host);
    return http(port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host_text + "\r\n" +
                          std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          std::string(body));
  }

  // Asks the running service over its socket and checks on the way that it reports the endpoint as
  // enabled, with both URLs on the actual port. Like the operation itself, it makes a new code if
  // the last one was spent.
  std::string pairing_code() {
    const auto reply = control_request(socket_path, "mcp.pairing.code");
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["enabled"], true);
    EXPECT_EQ(reply["result"]["pair_url"], "http://127.0.0.1:" + std::to_string(port) + "/pair");
    EXPECT_EQ(reply["result"]["mcp_url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    return reply["result"]["code"].get<std::string>();
  }

  std::string pair(const std::string& code) {
    return request("/pair", "Content-Type: application/json\r\n",
                   ordered_json({{"agent_id", "claude-code"}, {"code", code}}).dump());
  }

  // Sends a fully valid request, so anything but 200 is a failure here. JSON-RPC errors also
  // arrive with 200 and are left for the caller to check.
  ordered_json rpc(const std::string& token, const ordered_json& message) {
    const auto response = request("/mcp",
                                  "Authorization: Bearer " + token +
                                      "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                      "text/event-stream\r\nMCP-Protocol-Version: 2025-06-18\r\n",
                                  message.dump());
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    return ordered_json::parse(body_of(response), nullptr, false);
  }
};

}  // namespace

TEST_F(McpEndpoint, RefusalsHaveNoBody) {
  const std::string p = std::to_string(port);
  const std::string json = "Content-Type: application/json\r\nAccept: application/json\r\n";
  // The requests are sent while this table is being built, one after another, and the loop
  // afterwards only looks at the stored responses.
  struct Case {
    std::string name;
    std::string response;
    std::string status;
  } cases[] = {
      {"foreign host", request("/mcp", json, "{}", "evil.example:" + p), "HTTP/1.1 403 Forbidden"},
      {"host without port", request("/mcp", json, "{}", "localhost"), "HTTP/1.1 403 Forbidden"},
      {"foreign origin", request("/pair", "Origin: http://evil.example\r\n" + json, "{}"), "HTTP/1.1 403 Forbidden"},
      {"GET", http(port, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed"},
      {"head too large",
       http(port, "POST /mcp HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large",
       http(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 65537\r\n\r\n"),
       "HTTP/1.1 413 Payload Too Large"},
      {"no token", request("/mcp", json, "{}"), "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.response), c.status) << c.name << "\n" << c.response;
    EXPECT_NE(c.response.find("\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(c.response.find("Content-Type"), std::string::npos) << c.name;
    EXPECT_EQ(body_of(c.response), "") << c.name;
  }
  // Index 3 is the GET case, so a case inserted before it has to move this index. Allow must be
  // the last header, directly before the blank line.
  EXPECT_NE(cases[3].response.find("\r\nAllow: POST\r\n\r\n"), std::string::npos);
}

// Walks the whole path a client takes: code over the socket, token over /pair, tools over /mcp.
// Tool results are compared with what the same operation returns directly over the socket, so the
// endpoint may wrap an answer but not alter it.
TEST_F(McpEndpoint, PairOnceThenCallTools) {
  const std::string code = pairing_code();
  const auto first = pair(code);
  ASSERT_EQ(status_line(first), "HTTP/1.1 200 OK") << first;
  const auto answer = ordered_json::parse(body_of(first));
  EXPECT_EQ(answer["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  const std::string token = answer["token"];
  EXPECT_EQ(status_line(pair(code)), "HTTP/1.1 401 Unauthorized");

  for (const char* name : {"mcp-pairings.json"}) EXPECT_EQ(mode_of(daemon_dir / name), 0600u);
  // The successful pairing removed the code file; asking again creates a new one whose mode can be
  // checked.
  pairing_code();
  EXPECT_EQ(mode_of(daemon_dir / "mcp-pairing.code"), 0600u);

  const auto listed = rpc(token, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(listed["result"]["tools"].size(), 5u) << listed;
  for (const auto& tool : listed["result"]["tools"]) {
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(tool["annotations"]["destructiveHint"], false);
  }

  // The status tool answers what the status op answers over the socket.
  const auto tool = [&](const std::string& name, const ordered_json& arguments) {
    return rpc(token, {{"jsonrpc", "2.0"},
                       {"id", "s"},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", arguments}}}})["result"];
  };
  // Sends "arguments": null, which counts as no arguments. Comparing the answer with a second,
  // direct call works only as long as nothing in the status changes between the two.
  const auto status = tool("pimlax_get_status", nullptr);
  const auto direct = control_request(socket_path, "status");
  ASSERT_EQ(direct["ok"], true) << direct;
  EXPECT_EQ(status["isError"], false) << status;
  EXPECT_EQ(status["structuredContent"]["data"], direct["result"]);
  EXPECT_EQ(status["content"][0]["text"], ordered_json({{"data", direct["result"]}}).dump());

  const auto models = tool("pimlax_list_models", ordered_json::object());
  EXPECT_EQ(models["isError"], false) << models;
  EXPECT_EQ(models["structuredContent"]["data"], control_request(socket_path, "models.list")["result"]);

  // A refusal of the handler comes back as a tool error, not a protocol error.
  const auto operation = tool("pimlax_get_operation", {{"operation_id", "nope"}});
  EXPECT_EQ(operation["structuredContent"]["data"].dump(),
            R"({"error":{"code":"INVALID_REQUEST","message":"unknown operation_id","retryable":false,"outcome":"refused"}})");
  EXPECT_EQ(operation["isError"], true);

  // A widened pairings file refuses every token and the listing.
  ASSERT_EQ(chmod((daemon_dir / "mcp-pairings.json").c_str(), 0644), 0);
  const auto refused = control_request(socket_path, "mcp.pairings.list");
  EXPECT_EQ(refused["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(refused["error"]["message"],
            (daemon_dir / "mcp-pairings.json").string() + " must be a regular 0600 file owned by this user");
  // The token worked a moment ago, so the file's mode alone is what refuses it now. The body is
  // not a valid message either, and 401 shows that the token is checked first.
  EXPECT_EQ(status_line(request("/mcp", "Authorization: Bearer " + token +
                                            "\r\nContent-Type: application/json\r\nAccept: */*\r\n",
                                "{}")),
            "HTTP/1.1 401 Unauthorized");
}

// The endpoint serves one connection at a time, so a client that connects and sends nothing holds
// up the next one until the service gives up on it.
TEST_F(McpEndpoint, SilentClientIsDroppedAfterFiveSecondsThenNextIsServed) {
  const int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto started = std::chrono::steady_clock::now();
  // Served only once the silent connection has been given up.
  const auto next = http(port, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(status_line(next), "HTTP/1.1 405 Method Not Allowed");
  // The bound is a second below the five in the test's name, because the service may have begun
  // timing the silent connection before started was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  char byte;
  timeval timeout{10, 0};
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // 0 means that the service closed the connection without sending anything. A timeout would give
  // -1 and a response byte 1, so both would fail the check.
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0) << "closed without a response";
  close(idle);
}

// A port that is already taken must disable only the endpoint. The service still opens its control
// socket and answers pairing operations there, with enabled false and no URLs.
TEST(McpEndpointStart, PortInUseLeavesTheServiceRunning) {
  support::TempDir dir;
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still zero, so the kernel picks a free port, and getsockname() reads it back. The
  // holder keeps listening until the end of the test, so the service cannot get the port at any
  // point.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);

  const auto socket_path = dir / "d" / "control.sock";
  support::ServiceProcess service({"serve", "--socket", socket_path.string(), "--home", (dir / "daily").string(),
                                   "--mcp-http-port", std::to_string(port)},
                                  support::Env{{"ZUNOR_ROOT", (dir / "root").string()}, {"HOME", dir.path().string()}});
  // The system's reason follows the last colon and is not pinned.
  ASSERT_TRUE(service.wait_for_stderr("read-only MCP disabled: 127.0.0.1:" + std::to_string(port) + ": "))
      << service.err();
  ASSERT_TRUE(service.wait_for_socket(socket_path)) << service.err();
  const auto reply = control_request(socket_path, "mcp.pairing.code");
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["enabled"], false);
  EXPECT_TRUE(reply["result"]["pair_url"].is_null());
  EXPECT_TRUE(reply["result"]["mcp_url"].is_null());
  close(holder);
}
