#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/mcp_registration.h"
#include "runtime/command_result.h"

// One coding agent's command-line tool: where it may be installed, running
// it, and replacing the MCP server's registration with it.
struct AgentClient {
  std::string id;     // "codex" or "claude"
  std::string title;  // shown to the user
  std::vector<std::string> candidates;

  // The tool runs this long at most unless the caller says otherwise.
  static constexpr double defaultTimeout = 60;

  // The two agents, with their candidates under `home`.
  static AgentClient codex(const std::string& home = AgentClient::home());
  static AgentClient claude(const std::string& home = AgentClient::home());

  // HOME when it is set, absolute and not empty, else the account's home
  // folder; taken once. The agents' own tools find their files through HOME.
  static const std::string& home();

  // The first candidate that is a regular file (links followed) this user
  // may execute.
  std::optional<std::string> path() const;

  // Runs the tool with this process's environment, PATH replaced by the
  // usual install folders, standard input from /dev/null, both output
  // streams together, in a process group of its own that is asked to stop
  // at the time-out. Code -1 with "<title> not found" when there is no tool.
  CommandResult run(const std::vector<std::string>& arguments, double timeout = defaultTimeout) const;

  // Removes the old registration (result ignored), adds the new one, and
  // when that fails adds the old one back. Gives the add's result.
  CommandResult registerServer(const MCPRegistration& registration,
                               const std::optional<MCPRegistration>& replacing,
                               double timeout = defaultTimeout) const;

  // The argument lists of the agent's "mcp" commands.
  std::vector<std::string> getArguments() const;
  std::vector<std::string> removeArguments() const;
  std::vector<std::string> addArguments(const MCPRegistration& registration) const;
};
