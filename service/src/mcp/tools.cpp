/*
 * Runs a named tool as one control request and turns the daemon's reply into a tool result. The
 * call finds the tool in a fixed table, checks the arguments, builds and parses the request and
 * hands it to the handler; operation records are then read further to work out the job's phase.
 * Failures go two ways: an unknown tool or a request that cannot be built becomes a failed Result,
 * while bad arguments and daemon refusals come back as a result object with isError set.
 */
#include "mcp/tools.h"

#include "base/json_forms.h"
#include "mcp/ids.h"
#include "protocol/protocol.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace mcp_http {

namespace {

enum class Argument { none, model, operation_id };

struct Tool {
  std::string_view name;
  std::string_view op;
  Argument argument;
};

// call_tool takes the op from this table alone, so a client can choose a tool but cannot name an
// op itself.
constexpr std::array<Tool, 5> TOOLS = {{
    {"pimlax_get_status", "status", Argument::none},
    {"pimlax_list_models", "models.list", Argument::none},
    {"pimlax_get_calibration", "calibration.show", Argument::model},
    {"pimlax_get_settings", "settings.get", Argument::model},
    {"pimlax_get_operation", "operations.get", Argument::operation_id},
}};

// Expects an object holding exactly the one key the tool takes. A second key beside "model" is
// refused, and so is any key for a tool without arguments.
bool arguments_fit(const ordered_json& arguments, Argument kind) {
  if (kind == Argument::none) return arguments.empty();
  const char* key = kind == Argument::model ? "model" : "operation_id";
  if (arguments.size() != 1) return false;
  const auto value = arguments.find(key);
  if (value == arguments.end() || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return kind == Argument::model ? valid_model(text) : protocol::valid_id(text);
}

}  // namespace

// The same data goes out twice, as compact text and as structured content. The text must be made
// before data is moved into the result.
ordered_json tool_result(const ordered_json& value, bool is_error) {
  ordered_json data = ordered_json::object();
  data["data"] = value;
  ordered_json content = ordered_json::object();
  content["type"] = "text";
  content["text"] = json_forms::compact(data);
  ordered_json result = ordered_json::object();
  result["content"] = ordered_json::array({std::move(content)});
  result["structuredContent"] = std::move(data);
  result["isError"] = is_error;
  return result;
}

ordered_json adapter_error(std::string_view code, std::string_view message, std::string_view outcome) {
  ordered_json error = ordered_json::object();
  error["code"] = code;
  error["message"] = message;
  error["retryable"] = false;
  error["outcome"] = outcome;
  ordered_json value = ordered_json::object();
  value["error"] = std::move(error);
  return tool_result(value, true);
}

ordered_json invalid(std::string_view tool_name) {
  ordered_json content = ordered_json::object();
  content["type"] = "text";
  content["text"] = "Input validation error: Invalid arguments for tool " + std::string(tool_name);
  ordered_json result = ordered_json::object();
  result["content"] = ordered_json::array({std::move(content)});
  result["isError"] = true;
  return result;
}

// The records must be a non-empty array of objects that all carry the requested op_id, with at
// least one op-start among them. A single record of another job turns the whole reply into a
// DAEMON_PROTOCOL error.
ordered_json operation_result(ordered_json result, const std::string& operation_id) {
  const auto records = result.find("records");
  bool identified = records != result.end() && records->is_array() && !records->empty();
  bool has_start = false;
  if (identified) {
    for (const auto& record : *records) {
      if (!record.is_object()) {
        identified = false;
        break;
      }
      const auto id = record.find("op_id");
      if (id == record.end() || !id->is_string() || *id != operation_id) identified = false;
      const auto kind = record.find("kind");
      if (kind != record.end() && *kind == "op-start") has_start = true;
    }
  }
  if (!identified || !has_start)
    return adapter_error("DAEMON_PROTOCOL", "Operation records do not identify the requested job", "unknown");

  // The first op-end decides the exit code, while a cancel-requested counts wherever it stands in
  // the list.
  const ordered_json* end = nullptr;
  bool cancelled = false;
  for (const auto& record : *records) {
    const auto kind = record.find("kind");
    if (kind == record.end()) continue;
    if (!end && *kind == "op-end") end = &record;
    if (*kind == "cancel-requested") cancelled = true;
  }

  std::optional<std::int64_t> exit_code;
  if (end) {
    const auto rc = end->find("rc");
    if (rc != end->end()) {
      // Unsigned is tested first because is_number_integer is true for unsigned values too. A
      // value that does not fit leaves exit_code empty: 3.0 gives 3, but 3.5, 9223372036854775808
      // or a string gives none.
      if (rc->is_number_unsigned()) {
        if (rc->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          exit_code = static_cast<std::int64_t>(rc->get<std::uint64_t>());
      } else if (rc->is_number_integer()) {
        exit_code = rc->get<std::int64_t>();
      } else if (rc->is_number_float()) {
        const double value = rc->get<double>();
        // Integral, finite and inside the signed 64-bit range.
        if (std::isfinite(value) && value == std::trunc(value) && value >= -9223372036854775808.0 &&
            value < 9223372036854775808.0)
          exit_code = static_cast<std::int64_t>(value);
      }
    }
  }

  // Without an op-end the job counts as running. Exit code 4 means cancelled only if a cancel was
  // requested, and failed otherwise; exit code 0 is a success even after a cancel request.
  std::string phase;
  if (!end)
    phase = "running";
  else if (!exit_code)
    phase = "unknown";
  else if (*exit_code == 0)
    phase = "succeeded";
  else if (*exit_code == 4 && cancelled)
    phase = "cancelled";
  else
    phase = "failed";

  // An ordered_json object keeps its members in a vector, so adding keys may move them. The
  // records iterator must not be used from here on.
  result["operation_id"] = operation_id;
  result["phase"] = phase;
  result["exit_code"] = exit_code ? ordered_json(*exit_code) : ordered_json(nullptr);
  return tool_result(result, phase == "failed" || phase == "unknown");
}

result::Result<ordered_json> call_tool(const ordered_json& params, const RequestHandler& handler) {
  std::string name;
  if (params.is_object()) {
    const auto given = params.find("name");
    if (given != params.end() && given->is_string()) name = given->get<std::string>();
  }
  const Tool* tool = nullptr;
  for (const auto& candidate : TOOLS)
    if (candidate.name == name) tool = &candidate;
  if (!tool) return result::fail("Tool " + name + " not found");

  // Absent and null arguments both become an empty object, which fits the tools that take none;
  // any other non-object is invalid.
  ordered_json arguments = ordered_json::object();
  if (params.is_object()) {
    const auto given = params.find("arguments");
    if (given != params.end() && !given->is_null()) {
      if (!given->is_object()) return invalid(name);
      arguments = *given;
    }
  }
  if (!arguments_fit(arguments, tool->argument)) return invalid(name);

  const auto id = draw_hex();
  if (!id) return result::fail(id.error());
  ordered_json request = ordered_json::object();
  request["v"] = 1;
  request["kind"] = "request";
  request["id"] = "mcp-" + *id;
  request["op"] = tool->op;
  request["params"] = arguments;

  auto parsed = protocol::parse(json_forms::compact(request) + "\n");
  if (const auto* refusal = std::get_if<ordered_json>(&parsed))
    return result::fail(json_forms::compact(*refusal));
  const ordered_json reply = handler(std::get<protocol::Request>(parsed));

  // The end iterators stand in when the reply is not an object, and the test below checks for that
  // first. A result object is required only when ok is true.
  const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  const auto payload = reply.is_object() ? reply.find("result") : reply.end();
  if (!reply.is_object() || ok == reply.end() || !ok->is_boolean() ||
      (*ok == true && (payload == reply.end() || !payload->is_object())))
    return adapter_error("DAEMON_PROTOCOL",
                         "Invalid daemon response version, kind, ID or payload. Outcome unknown; "
                         "inspect status and operations before any further mutation. No automatic "
                         "retry.",
                         "unknown");
  if (*ok == false) {
    // These defaults stay when the refusal has no usable error object, so the agent still gets a
    // well-formed result, with an empty message.
    std::string code = "DAEMON_PROTOCOL";
    std::string message;
    if (const auto error = reply.find("error"); error != reply.end() && error->is_object()) {
      if (const auto c = error->find("code"); c != error->end() && c->is_string()) code = *c;
      if (const auto m = error->find("message"); m != error->end() && m->is_string()) message = *m;
    }
    return adapter_error(code, message, "refused");
  }
  if (tool->op == "operations.get")
    return operation_result(*payload, arguments["operation_id"].get<std::string>());
  return tool_result(*payload, false);
}

}  // namespace mcp_http
