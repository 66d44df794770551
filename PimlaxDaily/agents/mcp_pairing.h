#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The service's pairing state, from the result of "mcp.pairing.code" or
// "mcp.pairing.renew", and the text the user pastes into an agent so that it
// pairs itself.
struct MCPPairing {
  enum class Agent { claudeCode, codex };

  std::string code;
  bool enabled = false;
  std::optional<std::string> pairURL;
  std::optional<std::string> mcpURL;

  // Both agents in the picker's order.
  static const std::vector<Agent>& agents();
  // "Claude Code" or "Codex": the label sent when pairing.
  static std::string agentName(Agent agent);

  // None unless "code" is a string and "enabled" a Boolean. The code and
  // addresses end up in shell lines the agent runs, so only the forms the
  // service sends are accepted: 64 lower-case hexadecimal characters, and
  // http://127.0.0.1:<port>/pair and /mcp (null or missing addresses stay
  // absent).
  static std::optional<MCPPairing> make(const nlohmann::json& result);

  // The instruction for the agent in the language shown now.
  std::string instruction(Agent agent) const;

  // True for the refusals of a service that does not know the pairing ops.
  static bool unsupported(std::string_view code, std::string_view message);

  friend bool operator==(const MCPPairing&, const MCPPairing&) = default;
};

// One agent that holds a token, from the result of "mcp.pairings.list".
struct MCPPairedAgent {
  std::string agentID;
  std::optional<std::string> label;
  std::optional<double> pairedAt;  // seconds since 1970

  // The entries of "pairings" in order; entries without an "agent_id"
  // string are skipped, anything but an array of objects gives none.
  static std::vector<MCPPairedAgent> list(const nlohmann::json& result);

  friend bool operator==(const MCPPairedAgent&, const MCPPairedAgent&) = default;
};
