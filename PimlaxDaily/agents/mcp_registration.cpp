#include "agents/mcp_registration.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/outside_json.h"
#include "unicode/blanks.h"

using nlohmann::json;

namespace {

bool isBare(std::string_view element) {
  if (element.empty()) return false;
  return std::all_of(element.begin(), element.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+-").find(c) != std::string_view::npos;
  });
}

// A word in the command's place that a shell reads as something other than a
// program: a reserved word (of the POSIX shell, bash or zsh) or a job.
bool isShellWord(std::string_view word) {
  static constexpr std::string_view reserved[] = {
      "case",   "coproc", "do",      "done",     "elif",  "else", "end",       "esac",
      "fi",     "for",    "foreach", "function", "if",    "in",   "nocorrect", "noglob",
      "repeat", "select", "then",    "time",     "until", "while"};
  return word.starts_with('%') ||
         std::find(std::begin(reserved), std::end(reserved), word) != std::end(reserved);
}

// Bare only what every shell reads as this one word. "=" is never bare: a
// shell may read the word as an assignment (before the command, or anywhere
// under `set -k`) and zsh expands a leading "=" to a program's path.
std::string shellQuoted(std::string_view element, bool commandWord) {
  if (isBare(element) && !(commandWord && isShellWord(element))) return std::string(element);
  std::string out = "'";
  for (char c : element) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// "command" a string, "args" taken only when every element is a string.
std::optional<MCPRegistration> fromServer(const json& server) {
  if (!server.is_object()) return std::nullopt;
  const auto command = server.find("command");
  if (command == server.end() || !command->is_string()) return std::nullopt;
  MCPRegistration out{command->get<std::string>(), {}};
  const auto args = server.find("args");
  if (args != server.end() && args->is_array() &&
      std::all_of(args->begin(), args->end(), [](const json& a) { return a.is_string(); })) {
    for (const auto& a : *args) out.args.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace

// The first argument equal to `flag` in a flag's place: the word after a flag that takes a value
// is that value, never a flag, so a name "--allow-load" after "--by" grants nothing.
std::vector<std::string>::const_iterator MCPRegistration::flagAt(std::string_view flag) const {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == flag) return it;
    if ((*it == "--by" || *it == "--socket") && it + 1 != args.end()) ++it;
  }
  return args.end();
}

bool MCPRegistration::has(std::string_view flag) const { return flagAt(flag) != args.end(); }

std::optional<std::string> MCPRegistration::valueAfter(std::string_view flag) const {
  const auto it = flagAt(flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::optional<std::string> MCPRegistration::entry() const {
  const auto it =
      std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.ends_with("index.js"); });
  if (it == args.end()) return std::nullopt;
  return *it;
}

bool MCPRegistration::validOperatorName(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() != '-';
}

std::optional<MCPRegistration> MCPRegistration::with(bool allowCalibration, bool allowSettings,
                                                     bool allowRegistration, bool allowCommunity,
                                                     bool allowLoad, std::string_view by) const {
  const auto script = entry();
  if (!script) return std::nullopt;
  const std::string name(unicode::trimBlanks(by));
  const bool writes = allowCalibration || allowSettings || allowRegistration || allowLoad;
  if (writes && !validOperatorName(name)) return std::nullopt;

  MCPRegistration out{command, {*script}};
  if (const auto path = socket()) {
    out.args.push_back("--socket");
    out.args.push_back(*path);
  }
  if (allowRegistration) out.args.push_back("--allow-registration");
  if (allowCalibration) out.args.push_back("--allow-calibration");
  if (allowSettings) out.args.push_back("--allow-settings");
  if (allowCommunity) out.args.push_back("--allow-community");
  if (allowLoad) out.args.push_back("--allow-load");
  if (writes) {
    out.args.push_back("--by");
    out.args.push_back(name);
  }
  return out;
}

std::optional<MCPRegistration> MCPRegistration::bundled(const std::optional<std::string>& resources,
                                                        const std::optional<std::string>& node) {
  if (!resources || !node) return std::nullopt;
  const std::string script = *resources + "/mcp-server/dist/index.js";
  struct stat info {};
  if (stat(script.c_str(), &info) != 0) return std::nullopt;
  if (stat(node->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(node->c_str(), X_OK) != 0)
    return std::nullopt;
  return MCPRegistration{*node, {script}};
}

MCPRegistration MCPRegistration::launched(const MCPRegistration& as) const {
  MCPRegistration out = as;
  for (const auto& a : args)
    if (!a.ends_with("index.js")) out.args.push_back(a);
  return out;
}

std::string MCPRegistration::shellCommand() const {
  std::string out = shellQuoted(command, true);
  for (const auto& a : args) out += " " + shellQuoted(a, false);
  return out;
}

std::optional<MCPRegistration> MCPRegistration::codex(std::string_view text) {
  const json value = records::parseOutsideJSON(text);
  if (value.is_discarded()) return std::nullopt;
  const json* transport = records::member(value, "transport");
  if (!transport) return std::nullopt;
  return fromServer(*transport);
}

std::optional<MCPRegistration> MCPRegistration::claude(std::string_view text) {
  const json value = records::parseOutsideJSON(text);
  if (value.is_discarded()) return std::nullopt;
  const json* servers = records::member(value, "mcpServers");
  if (!servers) return std::nullopt;
  const json* server = records::member(*servers, std::string(mcpServerName).c_str());
  if (!server) return std::nullopt;
  return fromServer(*server);
}
