/*
 * Checks the service's pairing record and turns it into the text a user pastes into an agent, and
 * reads the list of agents already paired. make is the gate: it refuses a record whose code or
 * addresses have an unexpected form, because instruction later places these values into shell
 * commands without escaping them. Missing addresses are let through and replaced by the default
 * ones only when the text is built.
 */
#include "agents/mcp_pairing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/json_numbers.h"

using nlohmann::json;

namespace {

constexpr std::string_view defaultPairURL = "http://127.0.0.1:8790/pair";
constexpr std::string_view defaultMCPURL = "http://127.0.0.1:8790/mcp";
constexpr std::string_view loopback = "http://127.0.0.1:";

bool isCode(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// http://127.0.0.1:<one to five digits><path>, nothing else.
bool isLoopbackURL(std::string_view text, std::string_view path) {
  if (!text.starts_with(loopback) || !text.ends_with(path)) return false;
  // Keeps the unsigned subtraction below from wrapping around if the prefix and the path were ever
  // to overlap.
  if (text.size() < loopback.size() + path.size()) return false;
  const std::string_view port = text.substr(loopback.size(), text.size() - loopback.size() - path.size());
  // For port 8790 the middle part is "8790". A missing port leaves nothing, and an extra path
  // segment leaves a slash; both are refused.
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Absent (missing, null or another type) is fine; a string must have the
// service's form. False means the record is refused.
bool readAddress(const json& result, const char* key, std::string_view path,
                 std::optional<std::string>& out) {
  const auto it = result.find(key);
  if (it == result.end() || !it->is_string()) return true;
  const std::string value = it->get<std::string>();
  // A malformed string refuses the whole record instead of falling back to the default address,
  // which would hide that the service sent something unexpected.
  if (!isLoopbackURL(value, path)) return false;
  out = value;
  return true;
}

}  // namespace

const std::vector<MCPPairing::Agent>& MCPPairing::agents() {
  static const std::vector<Agent> all{Agent::claudeCode, Agent::codex};
  return all;
}

std::string MCPPairing::agentName(Agent agent) {
  return agent == Agent::claudeCode ? "Claude Code" : "Codex";
}

std::optional<MCPPairing> MCPPairing::make(const json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto code = result.find("code");
  if (code == result.end() || !code->is_string()) return std::nullopt;
  const auto enabled = result.find("enabled");
  if (enabled == result.end() || !enabled->is_boolean()) return std::nullopt;
  MCPPairing out;
  out.code = code->get<std::string>();
  if (!isCode(out.code)) return std::nullopt;
  out.enabled = enabled->get<bool>();
  if (!readAddress(result, "pair_url", "/pair", out.pairURL)) return std::nullopt;
  if (!readAddress(result, "mcp_url", "/mcp", out.mcpURL)) return std::nullopt;
  return out;
}

std::string MCPPairing::instruction(Agent agent) const {
  const std::string label = agentName(agent);
  const std::string mcp = mcpURL ? *mcpURL : std::string(defaultMCPURL);
  // The JSON body sits inside single quotes for the shell, so a translation of the placeholder
  // must contain no single quote, double quote or backslash. The agent replaces the
  // angle-bracketed part with its own ID.
  const std::string request = "curl -s -X POST " + (pairURL ? *pairURL : std::string(defaultPairURL)) +
                              " -H 'Content-Type: application/json' -d '{\"code\":\"" + code +
                              "\",\"agent_id\":\"<" + l10n::L("あなたのタスクまたはセッションの ID") +
                              ">\",\"label\":\"" + label + "\"}'";
  if (agent == Agent::claudeCode) {
    // User scope: the agents pane reads back the user-wide registration, while Claude Code's own
    // default would register zunor for whatever folder the line is pasted in.
    return l10n::L(
               "zuNOR とペアリングしてください。次のコマンドを 1 "
               "回で実行すると、token を出力せずに MCP サーバー zunor "
               "を登録します（次のセッションから使えます）。") +
           "\nTOKEN=$(" + request +
           " | /usr/bin/python3 -c 'import json,sys;print(json.load(sys.stdin)[\"token\"])') && claude mcp "
           "add --scope user --transport http zunor " +
           mcp + " --header \"Authorization: Bearer $TOKEN\"";
  }
  // Here the agent works in two steps: it runs the request, then writes the token from the reply
  // into its configuration file in place of <token>. The address in that file is the same one the
  // other branch uses.
  return l10n::L(
             "zuNOR とペアリングしてください。次のコマンドで token を受け取ります（token "
             "はチャットに表示しないでください）。") +
         "\n" + request + "\n" +
         l10n::L(
             "受け取った token で、MCP サーバー zunor を登録してください（次のセッションから使えます）。") +
         "\n~/.codex/config.toml:\n[mcp_servers.zunor]\nurl = \"" + mcp +
         "\"\nhttp_headers = { Authorization = \"Bearer <token>\" }";
}

bool MCPPairing::unsupported(std::string_view code, std::string_view message) {
  // Both the code and one of the two exact messages must match, so an INVALID_REQUEST with another
  // message still counts as an ordinary error.
  return code == "INVALID_REQUEST" && (message == "unknown kind, id or op" || message == "unsupported");
}

std::vector<MCPPairedAgent> MCPPairedAgent::list(const json& result) {
  if (!result.is_object()) return {};
  const auto pairings = result.find("pairings");
  if (pairings == result.end() || !pairings->is_array()) return {};
  // One entry that is not an object empties the whole result, whereas an object without a usable
  // "agent_id" is merely left out by the loop below.
  if (!std::all_of(pairings->begin(), pairings->end(), [](const json& e) { return e.is_object(); }))
    return {};
  std::vector<MCPPairedAgent> out;
  for (const auto& entry : *pairings) {
    const auto id = entry.find("agent_id");
    if (id == entry.end() || !id->is_string()) continue;
    MCPPairedAgent agent;
    agent.agentID = id->get<std::string>();
    const auto label = entry.find("label");
    // A label of another type stays absent and does not cost the entry its place in the list.
    if (label != entry.end() && label->is_string()) agent.label = label->get<std::string>();
    const auto at = entry.find("paired_at");
    if (at != entry.end()) agent.pairedAt = records::number(*at);
    out.push_back(std::move(agent));
  }
  return out;
}
