/*
 * Feeds raw HTTP/1.1 request texts to the parser, hands the parsed request to the router and
 * checks the status that comes back. The token in the requests has to be obtained first: a control
 * call yields a pairing code, and pairing with that code in the same directory yields the token.
 * The table then varies path, method, Host, Origin, content type, token, Accept and protocol
 * version. Some rows break more than one rule, so their status also shows which check answers
 * first.
 */
#include "mcp/route.h"

#include "mcp/pairing.h"
#include "mcp_test_helpers.h"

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

using mcp_test::FakeDaemon;
using mcp_test::post;
using mcp_test::verdict;

// The Host and Origin texts in the table spell this number out by hand, so it cannot be changed
// here alone: the row with "localhost:47123" would no longer name the served port and would stop
// getting 200.
constexpr std::uint16_t kRoutePort = 47123;

}  // namespace

// The GET row has neither token nor Accept and still gets 405, so the method is judged before
// both. The /pair row lacks them too and gets 400 for its empty object, not 401 or 406.
TEST(McpRoute, HeaderChecksInOrder) {
  support::TempDir dir;
  auto made = mcp_http::control(dir.path(), "mcp.pairing.code", ordered_json::object());
  const std::string code = (*made)["code"];
  // Pairing and routing must be given the same directory, because the token issued here has to be
  // recognised by route() further down.
  const auto paired =
      mcp_http::pair(ordered_json({{"agent_id", "a"}, {"code", code}}).dump(), dir.path(), kRoutePort);
  const std::string token = (*paired.second)["token"];

  FakeDaemon daemon;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string good =
      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  // Builds the request by hand because the Host value is what varies here. Content-Length is
  // computed from the body, so a refusal comes from the host and not from a body of the wrong
  // length.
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
      {"localhost with 127 origin",
       with_host("localhost:47123", "Origin: http://127.0.0.1:47123\r\n" + auth + good), 200},
      {"foreign origin", post("/mcp", "Origin: http://evil.example\r\n" + auth + good, ping), 403},
      {"origin with https", post("/mcp", "Origin: https://127.0.0.1:47123\r\n" + auth + good, ping), 403},
      {"content type missing", post("/mcp", auth + "Accept: */*\r\n", ping), 415},
      {"content type text", post("/mcp", auth + "Content-Type: text/plain\r\nAccept: */*\r\n", ping), 415},
      {"content type mixed case with charset",
       post("/mcp", auth + "Content-Type: Application/JSON ; charset=utf-8\r\nAccept: */*\r\n", ping), 200},
      {"no token", post("/mcp", good, ping), 401},
      {"lower-case scheme", post("/mcp", "Authorization: bearer " + token + "\r\n" + good, ping), 401},
      {"unknown token", post("/mcp", "Authorization: Bearer " + std::string(64, 'a') + "\r\n" + good, ping),
       401},
      {"event stream only",
       post("/mcp", auth + "Content-Type: application/json\r\nAccept: text/event-stream\r\n", ping), 406},
      {"no accept", post("/mcp", auth + "Content-Type: application/json\r\n", ping), 406},
      {"json with quality",
       post("/mcp", auth + "Content-Type: application/json\r\nAccept: text/html, application/json;q=0.9\r\n",
            ping),
       200},
      {"application wildcard",
       post("/mcp", auth + "Content-Type: application/json\r\nAccept: application/*\r\n", ping), 200},
      {"old protocol version", post("/mcp", auth + good + "MCP-Protocol-Version: 2024-10-07\r\n", ping), 200},
      {"unknown protocol version", post("/mcp", auth + good + "MCP-Protocol-Version: 2099-01-01\r\n", ping),
       400},
      {"pair goes before token and accept", post("/pair", "Content-Type: application/json\r\n", "{}"), 400},
  };
  for (const auto& c : cases) {
    const auto outcome = mcp_http::read_request(c.bytes);
    // A verdict of 0 is required before going on, since std::get below throws if the outcome does
    // not hold a Request. Even the rows that end in a refusal must therefore parse.
    ASSERT_EQ(verdict(outcome), 0) << c.name;
    const auto reply =
        mcp_http::route(std::get<mcp_http::Request>(outcome), dir.path(), kRoutePort, daemon.handler());
    EXPECT_EQ(reply.first, c.status) << c.name;
    // A reply value accompanies status 200 and is absent for the refusals in this table.
    EXPECT_EQ(reply.second.has_value(), c.status == 200) << c.name;
  }
}
