/*
 * Pins the exact bytes of written responses, including header order.
 */
#include "mcp/http_response.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

TEST(McpHttpWriter, ResponsesByteForByte) {
  EXPECT_EQ(mcp_http::response_bytes(405, std::nullopt),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nAllow: POST\r\n\r\n");
  // The length counts the compact dump, 13 bytes, not the spaced source text.
  EXPECT_EQ(mcp_http::response_bytes(200, ordered_json::parse(R"({"a": [1, "x"]})")),
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nContent-Type: application/json\r\n\r\n{\"a\":[1,\"x\"]}");
  // 48 bytes cover the 44-byte status line, its CRLF and two letters of the next header.
  EXPECT_EQ(mcp_http::response_bytes(431, std::nullopt).substr(0, 48),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nCo");
  // A status outside the known ones gets the text for 500.
  EXPECT_EQ(mcp_http::reason(503), "Internal Server Error");
}
