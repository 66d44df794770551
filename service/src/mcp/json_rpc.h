#pragma once
// The endpoint's JSON-RPC: one message per request, no batches; "ping",
// "initialize", "tools/list" and "tools/call".

#include "mcp/http_response.h"
#include "mcp/tools.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string_view>

namespace mcp_http {

// The protocol versions the endpoint speaks, newest first.
inline constexpr std::array<std::string_view, 5> PROTOCOL_VERSIONS = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};

Reply rpc(std::string_view body, const RequestHandler& handler);
ordered_json rpc_error(const ordered_json& id, int code, std::string_view message);

}  // namespace mcp_http
