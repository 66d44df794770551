#pragma once
// The endpoint's HTTP response writer: a status line, fixed headers and an
// optional JSON body, the connection closed after it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mcp_http {

using ordered_json = nlohmann::ordered_json;

// A status code and an optional JSON body.
using Reply = std::pair<int, std::optional<ordered_json>>;

// The reason phrase written in the status line.
std::string_view reason(int code);

// Head and body of a response, byte for byte as written.
std::string response_bytes(int code, const std::optional<ordered_json>& body);

// "http://127.0.0.1:{port}{path}".
std::string endpoint_url(std::uint16_t port, std::string_view path);

}  // namespace mcp_http
