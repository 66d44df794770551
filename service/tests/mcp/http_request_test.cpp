/*
 * Feeds raw bytes to the HTTP request reader and checks which of three answers comes back: a
 * complete request, a need for more bytes, or a status to refuse with. The first test walks the
 * size limits and malformed input through a table; the second checks the parsed fields and then
 * cuts the same request at each length. The reader is called afresh on the whole text so far, so
 * its answer depends on those bytes alone.
 */
#include "mcp/http_request.h"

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

using mcp_test::post;
using mcp_test::verdict;

// The fixed part takes 27 bytes, so size must be at least 27 or the subtraction wraps around. For
// 8192 it adds 8165 filler bytes. The blank line that ends a head is left for the caller to add.
std::string head_of_size(std::size_t size) {
  // A request line and one filler header whose head is exactly `size` bytes.
  std::string head = "GET /mcp HTTP/1.1\r\nX-Fill: ";
  head += std::string(size - head.size(), 'a');
  return head;
}

}  // namespace

// The blank line may start at offset 8192 at the latest. With 8192 head bytes and one CR it can
// still begin there, so the reader waits; with 8193 filler bytes it no longer can, and 431 comes
// at once. A partial terminator at 8190 is also worth waiting for. Bodies may hold 65536 bytes,
// and 65537 is refused from the announced length, before a body byte arrives.
TEST(McpHttpReader, LimitsAndMalformedRequests) {
  const std::string big(65536, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    // 0 stands for a complete request, -1 for more bytes needed, and a positive number for the
    // HTTP status of the refusal.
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
      {"content length overflowing", "POST /mcp HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       400},
      {"content length with leading zeros",
       "POST /mcp HTTP/1.1\r\nContent-Length: 0000000000000000000000001\r\n\r\nx", 0},
      {"content length padded", "POST /mcp HTTP/1.1\r\nContent-Length:   1  \r\n\r\nx", 0},
      {"post without length", "POST /mcp HTTP/1.1\r\nHost: a\r\n\r\n", 411},
      {"get without length", "GET /mcp HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"transfer encoding", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\nx",
       411},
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

TEST(McpHttpReader, ParsesFieldsAndNeedsMoreForEveryPrefix) {
  // The literal holds one whole request with nothing after it, since a byte beyond the announced
  // body would be refused with 400.
  const std::string bytes =
      "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Thing:  spaced value \t\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const auto outcome = mcp_http::read_request(bytes);
  // Fatal on purpose: std::get below throws if the outcome is not a request.
  ASSERT_EQ(verdict(outcome), 0);
  const auto& request = std::get<mcp_http::Request>(outcome);
  EXPECT_EQ(request.method, "POST");
  // The query string stays part of the path.
  EXPECT_EQ(request.path, "/mcp?x=1");
  // The name was sent as X-Thing and is stored in lower case. Blanks and tabs around the value are
  // dropped, while the one inside it stays.
  EXPECT_EQ(request.header("x-thing"), "spaced value");
  EXPECT_EQ(request.header("host"), "127.0.0.1:9");
  EXPECT_EQ(request.header("X-Thing"), std::nullopt) << "lookups take lower-case names";
  EXPECT_EQ(request.body, "{}");
  // Runs from the empty input up to the request without its final brace. None of these prefixes
  // may be refused, since the rest could still arrive from the socket.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(verdict(mcp_http::read_request(bytes.substr(0, n))), -1) << n;
}
