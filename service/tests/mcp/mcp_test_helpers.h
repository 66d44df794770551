#pragma once
// What the endpoint's tests build requests with and answer them by.

#include "mcp/http_request.h"
#include "mcp/tools.h"
#include "protocol/protocol.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mcp_test {

// A POST to the endpoint's port with `extra_headers` (each ending "\r\n").
inline std::string post(std::string_view path, std::string_view extra_headers, std::string_view body) {
  std::string out = "POST " + std::string(path) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:47123\r\n";
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// -1 for NeedMore, 0 for a complete request, else the refusal code.
inline int verdict(const mcp_http::ReadOutcome& outcome) {
  if (std::holds_alternative<mcp_http::NeedMore>(outcome)) return -1;
  if (const int* code = std::get_if<int>(&outcome)) return *code;
  return 0;
}

// The daemon side of the endpoint: records each request and gives `reply`.
struct FakeDaemon {
  std::vector<protocol::Request> seen;
  nlohmann::ordered_json reply;

  mcp_http::RequestHandler handler() {
    return [this](const protocol::Request& request) {
      seen.push_back(request);
      return reply;
    };
  }
};

}  // namespace mcp_test
