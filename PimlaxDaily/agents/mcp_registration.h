#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name of the application's MCP server in every agent's list.
inline constexpr std::string_view mcpServerName = "zunor";

// The launch line of the MCP server as registered with one agent: the node
// executable, then the server script and its flags.
struct MCPRegistration {
  std::string command;
  std::vector<std::string> args;

  // The argument after the first one equal to `flag` in a flag's place (not
  // the value of "--by" or "--socket"); none when the flag is missing or last.
  std::optional<std::string> valueAfter(std::string_view flag) const;

  // The first argument ending in "index.js": the server script.
  std::optional<std::string> entry() const;
  std::optional<std::string> socket() const { return valueAfter("--socket"); }
  std::optional<std::string> by() const { return valueAfter("--by"); }
  bool allowCalibration() const { return has("--allow-calibration"); }
  bool allowSettings() const { return has("--allow-settings"); }
  bool allowRegistration() const { return has("--allow-registration"); }
  bool allowCommunity() const { return has("--allow-community"); }
  bool allowLoad() const { return has("--allow-load"); }

  // The same server with new permissions; the socket carries over, every
  // other flag is dropped. None without a script, or when a write permission
  // is asked for and the name (blanks and tabs trimmed) is not a valid
  // operator name.
  std::optional<MCPRegistration> with(bool allowCalibration, bool allowSettings, bool allowRegistration,
                                      bool allowCommunity, bool allowLoad, std::string_view by) const;

  // An operator name as `with` takes it, already trimmed: not empty and not
  // beginning with "-", which the server would read as a flag.
  static bool validOperatorName(std::string_view trimmed);

  // The server shipped in the application's resources, when its script is
  // there and the node path is executable.
  static std::optional<MCPRegistration> bundled(const std::optional<std::string>& resources,
                                                const std::optional<std::string>& node);

  // This line's flags on the other's command and script.
  MCPRegistration launched(const MCPRegistration& as) const;

  // The line as one command for a POSIX shell.
  std::string shellCommand() const;

  // Read back from `codex mcp get zunor --json`, or from Claude Code's user
  // file; none when unreadable.
  static std::optional<MCPRegistration> codex(std::string_view json);
  static std::optional<MCPRegistration> claude(std::string_view json);

  friend bool operator==(const MCPRegistration&, const MCPRegistration&) = default;

 private:
  std::vector<std::string>::const_iterator flagAt(std::string_view flag) const;
  bool has(std::string_view flag) const;
};
