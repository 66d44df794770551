// pimlax-probe verbs for agent integration: the MCP server's registration
// line and the agents' tools, journal activity, the lane-owner file and the
// pairing records.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "agents/agent_activity.h"
#include "agents/agent_client.h"
#include "agents/calibration_prompt.h"
#include "agents/lane_owners.h"
#include "agents/mcp_pairing.h"
#include "agents/mcp_registration.h"
#include "tools/probe.h"

namespace {

using probe::json;
using probe::optionalJson;

// An absent registration becomes JSON null, so the "registration" key is printed either way.
// entry, socket, by and the allow flags are computed by the record from its command and arguments;
// the optional ones print as null when missing.
json registrationJson(const std::optional<MCPRegistration>& r) {
  if (!r) return nullptr;
  return {{"command", r->command},
          {"args", r->args},
          {"entry", optionalJson(r->entry())},
          {"socket", optionalJson(r->socket())},
          {"by", optionalJson(r->by())},
          {"allowCalibration", r->allowCalibration()},
          {"allowSettings", r->allowSettings()},
          {"allowRegistration", r->allowRegistration()},
          {"allowCommunity", r->allowCommunity()},
          {"allowLoad", r->allowLoad()}};
}

// A registration from a file holding {"command": ..., "args": [...]}.
std::optional<MCPRegistration> registrationFile(const std::string& path) {
  const auto input = probe::readInput(path);
  if (!input) return std::nullopt;
  const json value = json::parse(*input, nullptr, false);
  // A parse failure gives a discarded value, which is not an object, so malformed JSON ends here
  // as well. Callers therefore print the same "unreadable" line for a missing file, for bad JSON
  // and for a missing or non-string command.
  if (!value.is_object() || !value.contains("command") || !value["command"].is_string()) return std::nullopt;
  MCPRegistration out{value["command"].get<std::string>(), {}};
  // args is optional, and entries that are not strings are dropped: ["serve", 1, "x"] gives
  // "serve" and "x".
  if (value.contains("args") && value["args"].is_array())
    for (const auto& a : value["args"])
      if (a.is_string()) out.args.push_back(a.get<std::string>());
  return out;
}

// Maps the command-line word to a client. Another word gives nothing, which callers turn into -1,
// the answer for arguments that are not the family's.
std::optional<AgentClient> client(const std::string& id) {
  if (id == "codex") return AgentClient::codex();
  if (id == "claude") return AgentClient::claude();
  return std::nullopt;
}

// Removes --timeout and its value from args, so it has to run before a caller checks the number of
// arguments or passes them on.
double timeoutOption(std::vector<std::string>& args) {
  const auto text = probe::takeOption(args, "--timeout");
  return text ? std::strtod(text->c_str(), nullptr) : AgentClient::defaultTimeout;
}

json resultJson(const CommandResult& r) { return {{"code", r.code}, {"output", r.output}}; }

// Prints either outcome of a lane-owner call: the map under "owners", or the error's text under
// "error". Both verbs using it return 0 in either case, so a script has to look at the key and not
// at the exit code.
json ownersJson(const Expected<LaneOwnersMap, LaneOwnersError>& owners) {
  if (!owners) return {{"error", owners.error().text()}};
  json map = json::object();
  for (const auto& [key, writers] : *owners) map[key] = writers;
  return {{"owners", map}};
}

json activityJson(const AgentActivity& a) {
  return {{"id", a.id},
          {"at", a.at ? json(*a.at) : json(nullptr)},
          {"kind", a.kind},
          {"model", optionalJson(a.model)},
          {"by", optionalJson(a.by)},
          {"rc", a.rc ? json(*a.rc) : json(nullptr)},
          {"log", optionalJson(a.log)},
          {"cancelled", a.cancelled}};
}

int registrationVerbs(const std::string& verb, std::vector<std::string>& args) {
  // The switches and --by are taken out first, which lets them stand before or after FILE. What
  // remains must be exactly one argument, so a misspelt switch is left over and gives -1.
  if (verb == "mcp-with") {
    const bool calibration = probe::takeFlag(args, "--calibration");
    const bool settings = probe::takeFlag(args, "--settings");
    const bool registration = probe::takeFlag(args, "--registration");
    const bool community = probe::takeFlag(args, "--community");
    const bool load = probe::takeFlag(args, "--load");
    const auto by = probe::takeOption(args, "--by");
    if (args.size() != 1) return -1;
    const auto line = registrationFile(args[0]);
    if (!line) return probe::unreadable(args[0]);
    // The five permissions are passed by position, in the order calibration, settings,
    // registration, community, load. A switch that was not given is passed as false, not left out.
    probe::print({{"registration", registrationJson(line->with(calibration, settings, registration, community,
                                                               load, by.value_or("")))}});
    return 0;
  }
  if (verb == "mcp-shell" && args.size() == 1) {
    const auto line = registrationFile(args[0]);
    if (!line) return probe::unreadable(args[0]);
    probe::print({{"shellCommand", line->shellCommand()}});
    return 0;
  }
  // The agent's name is checked in the condition, so the choice of reader below needs to test for
  // "codex" alone.
  if (verb == "mcp-read" && args.size() == 2 && (args[0] == "codex" || args[0] == "claude")) {
    const auto input = probe::readInput(args[1]);
    if (!input) return probe::unreadable(args[1]);
    const auto line = args[0] == "codex" ? MCPRegistration::codex(*input) : MCPRegistration::claude(*input);
    probe::print({{"registration", registrationJson(line)}});
    return 0;
  }
  return -1;
}

int clientVerbs(const std::string& verb, std::vector<std::string>& args) {
  if (verb == "agent-path" && args.size() == 1) {
    const auto tool = client(args[0]);
    if (!tool) return -1;
    probe::print({{"path", optionalJson(tool->path())}});
    return 0;
  }
  if (verb == "agent-run" && !args.empty()) {
    const double timeout = timeoutOption(args);
    const auto tool = client(args[0]);
    if (!tool) return -1;
    // args[0] chose the tool; what follows it goes to the tool in the given order, without
    // --timeout. The tool's own exit code is printed as "code", and the probe returns 0 whatever
    // it is.
    probe::print(resultJson(tool->run({args.begin() + 1, args.end()}, timeout)));
    return 0;
  }
  if (verb == "agent-register") {
    // Both options leave the vector before the count, so the two arguments left are the client and
    // the new registration's file.
    const double timeout = timeoutOption(args);
    const auto replacing = probe::takeOption(args, "--replacing");
    if (args.size() != 2) return -1;
    const auto tool = client(args[0]);
    if (!tool) return -1;
    const auto line = registrationFile(args[1]);
    if (!line) return probe::unreadable(args[1]);
    std::optional<MCPRegistration> old;
    // Without --replacing, old stays empty. When the option names a file that gives no
    // registration, the verb stops here, before registerServer has run.
    if (replacing) {
      old = registrationFile(*replacing);
      if (!old) return probe::unreadable(*replacing);
    }
    probe::print(resultJson(tool->registerServer(*line, old, timeout)));
    return 0;
  }
  return -1;
}

int otherVerbs(const std::string& verb, std::vector<std::string>& args) {
  if (verb == "agent-activity") {
    const auto limit = probe::takeOption(args, "--limit");
    if (args.size() != 1) return -1;
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    // The limit is read in base 10 and is 20 when not given. A negative one becomes 0 below,
    // because converting it straight to size_t would wrap: -5 would turn into a huge count.
    const long count = limit ? std::strtol(limit->c_str(), nullptr, 10) : 20;
    json list = json::array();
    for (const auto& a : AgentActivity::parse(*input, count < 0 ? 0 : static_cast<std::size_t>(count)))
      list.push_back(activityJson(a));
    probe::print({{"activities", list}});
    return 0;
  }
  if (verb == "lane-owners-load" && args.size() == 1) {
    probe::print(ownersJson(LaneOwners::load(args[0])));
    return 0;
  }
  // The command line puts PATH first while edit takes it last, hence the order 1, 2, 3, 0. The
  // last word is limited to "add" or "remove" by the condition, so comparing it with "add" is
  // enough to give the flag.
  if (verb == "lane-owners-edit" && args.size() == 4 && (args[3] == "add" || args[3] == "remove")) {
    probe::print(ownersJson(LaneOwners::edit(args[1], args[2], args[3] == "add", args[0])));
    return 0;
  }
  if (verb == "pairing" && args.size() == 1) {
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    // Parsing without exceptions hands a discarded value to make when the text is not JSON. A
    // result without a pairing is printed as null with exit code 0; just an unreadable file gives
    // 1.
    const auto pairing = MCPPairing::make(json::parse(*input, nullptr, false));
    if (!pairing) {
      probe::print({{"pairing", nullptr}});
      return 0;
    }
    json instructions = json::object();
    // One instruction text per agent that MCPPairing lists, keyed by the agent's name, so an agent
    // added to that list shows up without a change here.
    for (const auto agent : MCPPairing::agents())
      instructions[MCPPairing::agentName(agent)] = pairing->instruction(agent);
    probe::print({{"pairing",
                   {{"code", pairing->code},
                    {"enabled", pairing->enabled},
                    {"pairURL", optionalJson(pairing->pairURL)},
                    {"mcpURL", optionalJson(pairing->mcpURL)},
                    {"instructions", instructions}}}});
    return 0;
  }
  if (verb == "pairings-list" && args.size() == 1) {
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    json list = json::array();
    for (const auto& a : MCPPairedAgent::list(json::parse(*input, nullptr, false)))
      list.push_back({{"agentID", a.agentID},
                      {"label", optionalJson(a.label)},
                      {"pairedAt", a.pairedAt ? json(*a.pairedAt) : json(nullptr)}});
    probe::print({{"agents", list}});
    return 0;
  }
  return -1;
}

int promptVerbs(const std::string& verb, const std::vector<std::string>& args) {
  if (verb == "calibration-prompt" && args.size() == 5 && (args[4] == "ja" || args[4] == "en")) {
    const auto mode = speculativeModeNamed(args[3]);
    std::int64_t context = 0;
    // stoll throws both for text without a leading number and for a number out of range; either
    // one ends as -1 instead of leaving the probe through an exception.
    try {
      std::size_t used = 0;
      context = std::stoll(args[1], &used);
      // stoll stops at the first character it cannot use, so "4096k" would pass as 4096. There
      // used is 4 and the size is 5, and the argument is refused.
      if (used != args[1].size()) return -1;
    } catch (const std::exception&) {
      return -1;
    }
    if (!mode) return -1;
    probe::print({{"prompt", calibrationAgentPrompt(args[0], context, args[2], *mode, args[4] == "ja")}});
    return 0;
  }
  return -1;
}

// Tries the four groups in turn; -1 means "not mine" and lets the next one look, while 0 or more
// ends the search. The vector is shared by reference, but a group takes options out of it only
// after its own verb has matched, so the later groups still see the arguments whole.
int agentVerbs(const std::string& verb, std::vector<std::string> args) {
  if (const int code = promptVerbs(verb, args); code >= 0) return code;
  if (const int code = registrationVerbs(verb, args); code >= 0) return code;
  if (const int code = clientVerbs(verb, args); code >= 0) return code;
  return otherVerbs(verb, args);
}

// Constructing this object is what makes the verbs known. The usage lines are plain text that
// nothing checks against the code, so a verb that is added or changed has to be edited here too.
probe::Family agentsFamily{
    "  mcp-with FILE [--calibration] [--settings] [--registration] [--community] [--load] [--by NAME]\n"
    "                                   the registration in FILE ({command, args}) with new permissions\n"
    "  mcp-shell FILE                   the registration as one shell command\n"
    "  mcp-read codex|claude FILE       a registration read back from the agent's output or file\n"
    "  agent-path codex|claude          where the agent's tool is installed\n"
    "  agent-run codex|claude [--timeout S] ARGS...   the tool's code and output\n"
    "  agent-register codex|claude FILE [--replacing OLD] [--timeout S]   the add command's result\n"
    "  agent-activity JOURNAL [--limit N]   calibrations and adoptions of a journal, newest first\n"
    "  lane-owners-load PATH            the lane-owner file's map, or its error\n"
    "  lane-owners-edit PATH LANE WRITER add|remove   the map as written, or the error\n"
    "  pairing FILE                     a pairing-code result with both instruction texts\n"
    "  pairings-list FILE               the paired agents of a list result\n"
    "  calibration-prompt MODEL CONTEXT PLACEMENT MODE ja|en   the agent calibration prompt\n",
    &agentVerbs};

}  // namespace
