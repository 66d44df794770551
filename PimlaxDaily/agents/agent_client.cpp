/*
 * Finds a coding agent's command-line tool on disk, runs it as a child process under a time limit,
 * and swaps the MCP server's registration through the tool's own "mcp" commands. registerServer
 * takes its command lines from removeArguments and addArguments and sends each through run, which
 * looks the tool up again on each call, so a tool installed meanwhile is found. The one value kept
 * between calls is the home folder.
 */
#include "agents/agent_client.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "l10n/localized.h"
#include "runtime/child_process.h"
#include "runtime/environment.h"
#include "runtime/zunor_paths.h"

namespace {

// Where the agents' installers put their tools (and node); the application's
// own PATH may be the bare one a desktop session gives.
constexpr const char* toolPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";

// The regular-file test is needed because a folder with its execute bit set also passes access
// with X_OK.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

AgentClient AgentClient::codex(const std::string& home) {
  return {"codex", "Codex", {"/opt/homebrew/bin/codex", "/usr/local/bin/codex", home + "/.local/bin/codex"}};
}

// The order is the preference: path() takes the first hit, so a copy under the home folder wins
// here, while codex tries its home copy last.
AgentClient AgentClient::claude(const std::string& home) {
  return {"claude",
          "Claude Code",
          {home + "/.local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude"}};
}

const std::string& AgentClient::home() {
  static const std::string value = [] {
    const char* set = std::getenv("HOME");
    if (set != nullptr && set[0] == '/') return std::string(set);
    return ZunorPaths::accountHome();
  }();
  return value;
}

std::optional<std::string> AgentClient::path() const {
  for (const auto& candidate : candidates)
    if (isExecutableFile(candidate)) return candidate;
  return std::nullopt;
}

CommandResult AgentClient::run(const std::vector<std::string>& arguments, double timeout) const {
  const auto tool = path();
  if (!tool) return {-1, l10n::L("%@ が見つかりません", title)};
  std::vector<std::string> argv{*tool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Environment env = processEnvironment();
  env["PATH"] = toolPath;
  RunLimits limits;
  limits.timeout = timeout;
  // A tool that asks a question or hangs would otherwise hold the agent
  // state busy for good.
  limits.nullInput = true;
  limits.ownGroup = true;
  return runChild(argv, env, limits);
}

std::vector<std::string> AgentClient::getArguments() const {
  return {"mcp", "get", std::string(mcpServerName), "--json"};
}

std::vector<std::string> AgentClient::removeArguments() const {
  std::vector<std::string> out{"mcp", "remove", std::string(mcpServerName)};
  // Both argument lists name the user scope for this agent, so that the removal hits the same
  // entry the add creates.
  if (id == "claude") out.insert(out.end(), {"-s", "user"});
  return out;
}

std::vector<std::string> AgentClient::addArguments(const MCPRegistration& registration) const {
  std::vector<std::string> out{"mcp", "add"};
  if (id == "claude") out.insert(out.end(), {"-s", "user"});
  // The "--" ends the tool's own options; without it, a server argument that begins with a dash
  // could be taken for one of them.
  out.insert(out.end(), {std::string(mcpServerName), "--", registration.command});
  out.insert(out.end(), registration.args.begin(), registration.args.end());
  return out;
}

CommandResult AgentClient::registerServer(const MCPRegistration& registration,
                                          const std::optional<MCPRegistration>& replacing,
                                          double timeout) const {
  if (replacing) (void)run(removeArguments(), timeout);
  CommandResult added = run(addArguments(registration), timeout);
  // The caller gets the failed add's result, not the restore's. Each run has the full time-out, so
  // the three together may take about 180 seconds at the default of 60.
  if (added.code != 0 && replacing) (void)run(addArguments(*replacing), timeout);
  return added;
}
