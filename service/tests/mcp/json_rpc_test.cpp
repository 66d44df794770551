/*
 * Drives the JSON-RPC layer without a socket: a message goes in as text, and a pair of HTTP status
 * and optional JSON body comes out. FakeDaemon stands behind it, answering with the reply a test
 * has set and recording the requests it saw. The tests follow a message inwards, from envelope
 * errors through initialize and the tool list to argument checks, daemon replies and the phase
 * worked out from an operation's records. Bad envelopes show up as HTTP 400, whereas a failing
 * tool is a 200 whose result has isError set.
 */
#include "mcp/json_rpc.h"

#include "mcp/ids.h"
#include "mcp/tools.h"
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
// --- JSON-RPC -------------------------------------------------------------

namespace {

using mcp_test::FakeDaemon;

// Wraps a result in the envelope of a successful daemon response. The result is passed through
// unchecked, which lets a later test put an array where an object belongs.
ordered_json success_reply(const ordered_json& result) {
  return {{"v", 1}, {"kind", "response"}, {"id", "x"}, {"ok", true}, {"result", result}};
}

// Dumps the message to text first, so the parser of rpc() is part of what is tested.
mcp_http::Reply call(FakeDaemon& daemon, const ordered_json& message) {
  return mcp_http::rpc(message.dump(), daemon.handler());
}

ordered_json tool_call(const std::string& name, const ordered_json& arguments) {
  ordered_json params = {{"name", name}};
  // A discarded value means that the member is left out altogether. JSON null is different: it is
  // sent as "arguments": null.
  if (!arguments.is_discarded()) params["arguments"] = arguments;
  return {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}};
}

}  // namespace

TEST(McpRpc, EnvelopeErrorsAndPlainMethods) {
  FakeDaemon daemon;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string response;  // compact JSON, empty for no body
  } cases[] = {
      {"not JSON", "{", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"batch", "[]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batches and non-object messages are not supported"}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"whatever"})", 202, ""},
      {"float id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"ping", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":"a","result":{}})"},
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
    // The join comes before the checks because the thread writes to reply by reference.
    std::thread([&] { reply = mcp_http::rpc(c.body, daemon.handler()); }).join();
    EXPECT_EQ(reply.first, c.status) << c.name;
    // A reply without a body is turned into an empty string to match the empty expectation of the
    // notification case.
    EXPECT_EQ(reply.second ? reply.second->dump() : "", c.response) << c.name;
  }
  // Covers all the cases at once: not even the call of an unknown tool may reach the daemon.
  EXPECT_TRUE(daemon.seen.empty());
}

// A protocol version the server knows is echoed, as with 2025-06-18. An unknown one, or none at
// all, is answered with 2025-11-25, and the client has to decide whether it can go on with that.
TEST(McpRpc, InitializeAndToolList) {
  FakeDaemon daemon;
  for (const auto& [asked, answered] : std::vector<std::pair<ordered_json, std::string>>{
           {"2025-06-18", "2025-06-18"}, {"2099-01-01", "2025-11-25"}, {nullptr, "2025-11-25"}}) {
    ordered_json message = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", ordered_json::object()}};
    // Null in the table stands for a client that sends no version, so the member is not added.
    if (!asked.is_null()) message["params"]["protocolVersion"] = asked;
    const auto reply = call(daemon, message);
    ASSERT_EQ(reply.first, 200);
    // The result is a reference into reply, which therefore has to stay alive for the checks
    // below.
    const auto& result = (*reply.second)["result"];
    EXPECT_EQ(result["protocolVersion"], answered);
    EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"pimlax-mcp-server","version":"0.1.0"})");
    EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{"listChanged":true}})");
    EXPECT_EQ(result["instructions"].get<std::string>().substr(0, 40),
              "Use measured, matching calibration only.");
    // Collects the keys in the order they are stored, so that the member order is checked too and
    // not just the set of names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
  }

  const auto listed = call(daemon, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(listed.first, 200);
  const auto& tools = (*listed.second)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    // These hints tell a client that the tools only read, so a new tool that changes something
    // would have to break this shared expectation.
    EXPECT_EQ(tool["annotations"].dump(),
              R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
    EXPECT_EQ(tool["inputSchema"]["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(tool["outputSchema"]["required"].dump(), R"(["data"])");
  }
  // The order counts as well as the names, because the checks below pick tools by index.
  EXPECT_EQ(names,
            (std::vector<std::string>{"pimlax_get_status", "pimlax_list_models", "pimlax_get_calibration",
                                      "pimlax_get_settings", "pimlax_get_operation"}));
  // Index 2 is pimlax_get_calibration. Its pattern allows 1 to 255 characters and uses a lookahead
  // to refuse a leading dash, the same limits that the argument test tries out.
  EXPECT_EQ(
      tools[2]["inputSchema"].dump(),
      R"({"type":"object","properties":{"model":{"type":"string","pattern":"^(?!-)[A-Za-z0-9._:-]{1,255}$","description":"Exact registered Pimlax model ID"}},"required":["model"],"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false})");
  // A tool without mandatory arguments leaves "required" out instead of listing nothing.
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  // The size is pinned, so an edit that changes the length of the description has to update this
  // number too.
  EXPECT_EQ(mcp_http::server_description().size(), 8500u);
}

// Absent, null and empty arguments all mean "none", but an array does not, and an unknown member
// is refused even next to a valid one. A model name of 255 characters passes and one of 256 does
// not. Dots are refused in an operation id, though the model pattern allows them.
TEST(McpRpc, ToolArgumentsAreCheckedBeforeTheDaemonIsAsked) {
  FakeDaemon daemon;
  daemon.reply = success_reply({{"state", "idle"}});
  // The marker that makes tool_call() leave the arguments out.
  const ordered_json none = ordered_json::value_t::discarded;
  struct Case {
    std::string tool;
    ordered_json arguments;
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
    // One daemon serves all the cases, so its record is emptied to count the requests of this case
    // alone.
    daemon.seen.clear();
    const auto reply = call(daemon, tool_call(c.tool, c.arguments));
    ASSERT_EQ(reply.first, 200);
    const auto& result = (*reply.second)["result"];
    // A refused argument is reported as a tool result with HTTP 200, not as a JSON-RPC error, and
    // the daemon must not have been asked.
    if (c.op.empty()) {
      EXPECT_EQ(result.dump(),
                R"({"content":[{"type":"text","text":"Input validation error: Invalid arguments for tool )" +
                    c.tool + R"("}],"isError":true})")
          << c.tool << " " << c.arguments;
      EXPECT_TRUE(daemon.seen.empty());
      continue;
    }
    ASSERT_EQ(daemon.seen.size(), 1u) << c.tool;
    const auto& request = daemon.seen[0];
    EXPECT_EQ(request.op, c.op);
    // 68 characters are the prefix "mcp-" and a token of 64.
    EXPECT_EQ(request.id.size(), 68u);
    EXPECT_EQ(request.id.substr(0, 4), "mcp-");
    EXPECT_TRUE(mcp_http::is_token(request.id.substr(4)));
    // The tools only read, so the request carries no expected epoch or revision.
    EXPECT_FALSE(request.expected_epoch);
    EXPECT_FALSE(request.expected_revision);
    // Absent and null arguments both reach the daemon as an empty object.
    const ordered_json expected_params = c.arguments.is_object() ? c.arguments : ordered_json::object();
    EXPECT_EQ(request.params, expected_params);
    // The payload appears twice: as structured data, and as a text item holding the same JSON in
    // serialized form, which is why its quotes are escaped here.
    EXPECT_EQ(
        result.dump(),
        R"({"content":[{"type":"text","text":"{\"data\":{\"state\":\"idle\"}}"}],"structuredContent":{"data":{"state":"idle"}},"isError":false})");
  }
}

// A reply with "ok": false is a definite refusal, and the daemon's own error is passed on; without
// an error object, a DAEMON_PROTOCOL code and an empty message fill in. If "ok" is not a boolean,
// or the result is not an object, nobody can tell what happened, so the outcome is "unknown" and
// the text warns against a retry.
TEST(McpRpc, DaemonRepliesBecomeToolResults) {
  FakeDaemon daemon;
  const std::string unknown_outcome =
      "Invalid daemon response version, kind, ID or payload. Outcome unknown; inspect status and "
      "operations before any further mutation. No automatic retry.";
  struct Case {
    std::string name;
    ordered_json reply;
    ordered_json error;  // expected "error" member of the data, or null for success
  } cases[] = {
      {"refused",
       {{"v", 1},
        {"kind", "response"},
        {"id", "x"},
        {"ok", false},
        {"error", {{"code", "NOT_READY"}, {"message", "status failed"}, {"retryable", false}}}},
       {{"code", "NOT_READY"}, {"message", "status failed"}, {"retryable", false}, {"outcome", "refused"}}},
      {"refused without error object",
       {{"ok", false}},
       {{"code", "DAEMON_PROTOCOL"}, {"message", ""}, {"retryable", false}, {"outcome", "refused"}}},
      {"ok not boolean",
       {{"ok", 1}, {"result", ordered_json::object()}},
       {{"code", "DAEMON_PROTOCOL"},
        {"message", unknown_outcome},
        {"retryable", false},
        {"outcome", "unknown"}}},
      {"result not object",
       success_reply(ordered_json::array()),
       {{"code", "DAEMON_PROTOCOL"},
        {"message", unknown_outcome},
        {"retryable", false},
        {"outcome", "unknown"}}},
  };
  for (const auto& c : cases) {
    daemon.reply = c.reply;
    const auto reply = call(daemon, tool_call("pimlax_get_status", ordered_json::object()));
    ASSERT_EQ(reply.first, 200) << c.name;
    const auto& result = (*reply.second)["result"];
    EXPECT_EQ(result["isError"], true) << c.name;
    EXPECT_EQ(result["structuredContent"]["data"]["error"], c.error) << c.name;
    // The text item must be the exact dump of the structured content, so that clients reading
    // either form see the same error.
    EXPECT_EQ(result["content"][0]["text"], result["structuredContent"].dump()) << c.name;
  }
}

// The phase follows from the records. A start without an end is running; an end with code 0
// succeeded. Code 4 means cancelled only if a cancel request is on record, and failed otherwise; a
// cancel request followed by code 1 is also a failure. A code that is text or a fraction gives the
// phase unknown.
TEST(McpRpc, OperationPhasesFromJournalRecords) {
  const auto start = ordered_json{{"seq", 1}, {"kind", "op-start"}, {"op_id", "op7"}};
  // Builds the closing record with a code of any JSON type, as the unusable ones are cases too.
  const auto end_with = [](const ordered_json& rc) {
    return ordered_json{{"seq", 3}, {"kind", "op-end"}, {"op_id", "op7"}, {"rc", rc}};
  };
  const auto cancel = ordered_json{{"seq", 2}, {"kind", "cancel-requested"}, {"op_id", "op7"}};
  struct Case {
    std::string name;
    ordered_json records;
    std::string phase;
    // Null both while the operation runs and when the recorded code is not a whole number.
    ordered_json exit_code;
    // Running and cancelled operations are not errors, although a cancelled one ends with code 4.
    bool is_error;
  } cases[] = {
      // One record spelled as an array: compilers differ on whether a braced
      // single json is a copy or a one-element array.
      {"running", ordered_json::array({start}), "running", nullptr, false},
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
    // nlohmann compares numbers by value, so an expected 0 matches whether the answer holds 0 or
    // 0.0.
    EXPECT_EQ(data["exit_code"], c.exit_code) << c.name;
    EXPECT_EQ(result["isError"], c.is_error) << c.name;
    EXPECT_EQ(data["operation_id"], "op7");
    EXPECT_EQ(data["log_tail"], "tail");
  }

  // One answer covers the four record lists below: an empty one, an end without its start, a
  // record of another operation, and an entry that is not an object. In each the records cannot be
  // tied to op7, so no phase is given.
  const std::string unidentified =
      R"({"error":{"code":"DAEMON_PROTOCOL","message":"Operation records do not identify the requested job","retryable":false,"outcome":"unknown"}})";
  for (const auto& records :
       {ordered_json::array(), ordered_json::array({end_with(0)}),
        ordered_json{start, {{"kind", "op-end"}, {"op_id", "other"}, {"rc", 0}}}, ordered_json{start, 5}}) {
    // Calls the conversion directly, with no daemon or envelope in between.
    EXPECT_EQ(mcp_http::operation_result({{"records", records}}, "op7")["structuredContent"]["data"].dump(),
              unidentified)
        << records;
  }
  // Members already present keep their place.
  const auto placed = mcp_http::operation_result(
      {{"phase", "x"}, {"records", ordered_json::array({start})}, {"log_tail", nullptr}},
      "op7")["structuredContent"]["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : placed.items()) keys.push_back(key);
  // The input had phase, records and log_tail, in that order. They stay in front, and the two
  // members that were absent, operation_id and exit_code, follow at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "records", "log_tail", "operation_id", "exit_code"}));
}
