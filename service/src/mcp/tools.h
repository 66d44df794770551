#pragma once
// The endpoint's tools: each a read-only control op run through the daemon's
// request handler, its reply turned into a tool result. Their names, texts
// and schemas are in the server description, embedded at build time from
// server_description.json.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace protocol {
struct Request;
}

namespace mcp_http {

using ordered_json = nlohmann::ordered_json;

// Runs one control request as the control socket would and returns its reply
// envelope. It takes the daemon lock itself.
using RequestHandler = std::function<ordered_json(const protocol::Request&)>;

// A tool result object, or the text of a JSON-RPC error.
result::Result<ordered_json> call_tool(const ordered_json& params, const RequestHandler& handler);
ordered_json tool_result(const ordered_json& value, bool is_error);
ordered_json adapter_error(std::string_view code, std::string_view message, std::string_view outcome);
ordered_json invalid(std::string_view tool_name);
ordered_json operation_result(ordered_json result, const std::string& operation_id);
// The embedded server description's text.
std::string_view server_description();

}  // namespace mcp_http
