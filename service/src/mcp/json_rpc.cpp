/*
 * Answers one JSON-RPC message with an HTTP status and an optional JSON body. rpc checks the
 * envelope first, and failures there give 400 with a null id. After that the answers are 200 and
 * carry the caller's id, with either a result built by success or an error built by rpc_error.
 * Tool calls go on to call_tool with the handler passed in.
 */
#include "mcp/json_rpc.h"

#include "mcp/http_request.h"

#include <nlohmann/json.hpp>

#include <string>

namespace mcp_http {

namespace {

ordered_json success(const ordered_json& id, ordered_json result) {
  ordered_json response = ordered_json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

}  // namespace

ordered_json rpc_error(const ordered_json& id, int code, std::string_view message) {
  ordered_json error = ordered_json::object();
  error["code"] = code;
  error["message"] = message;
  ordered_json response = ordered_json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

Reply rpc(std::string_view body, const RequestHandler& handler) {
  const ordered_json message = parse_or_discarded(body);
  if (message.is_discarded()) return {400, rpc_error(nullptr, -32700, "Parse error")};
  if (!message.is_object())
    return {400, rpc_error(nullptr, -32600, "Batches and non-object messages are not supported")};
  const auto id = message.find("id");
  // A message without an id is a JSON-RPC notification: it is accepted and dropped before its
  // method is looked at, so a tools/call sent this way runs nothing.
  if (id == message.end()) return {202, std::nullopt};
  const auto version = message.find("jsonrpc");
  if (!(id->is_string() || id->is_number_integer()) || version == message.end() || !version->is_string() ||
      *version != "2.0")
    return {400, rpc_error(nullptr, -32600, "Invalid Request")};

  // Tested with contains first, because operator[] on a const object requires the key to exist.
  const ordered_json params = message.contains("params") ? message["params"] : ordered_json::object();
  const ordered_json description = ordered_json::parse(server_description());

  std::string method;
  if (const auto given = message.find("method"); given != message.end() && given->is_string())
    method = given->get<std::string>();

  if (method == "ping") return {200, success(*id, ordered_json::object())};
  if (method == "initialize") {
    std::string version_text = std::string(PROTOCOL_VERSIONS[0]);
    if (params.is_object()) {
      const auto asked = params.find("protocolVersion");
      if (asked != params.end() && asked->is_string()) {
        // A version in the list is echoed back; an unknown or missing one leaves the newest, the
        // first entry.
        for (const auto v : PROTOCOL_VERSIONS)
          if (*asked == v) version_text = std::string(v);
      }
    }
    ordered_json result = ordered_json::object();
    result["protocolVersion"] = version_text;
    result["capabilities"] = description["capabilities"];
    result["serverInfo"] = description["serverInfo"];
    result["instructions"] = description["instructions"];
    return {200, success(*id, std::move(result))};
  }
  if (method == "tools/list") {
    ordered_json result = ordered_json::object();
    result["tools"] = description["tools"];
    return {200, success(*id, std::move(result))};
  }
  if (method == "tools/call") {
    auto outcome = call_tool(params, handler);
    if (!outcome) return {200, rpc_error(*id, -32602, outcome.error())};
    return {200, success(*id, std::move(outcome).value())};
  }
  // A missing or non-string method also ends here, since the name then stays empty.
  return {200, rpc_error(*id, -32601, "Method not found")};
}

}  // namespace mcp_http
