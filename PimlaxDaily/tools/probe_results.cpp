// pimlax-probe verbs for the calibration result, the client connection
// settings and the ComfyUI install status.
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/calibration_result.h"
#include "clients/client_settings.h"
#include "comfy/comfy_status.h"
#include "tools/probe.h"

namespace {

using probe::json;
using probe::optionalJson;

json optionalNumber(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }
json optionalInteger(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// Used for chosen picks, measured ones and those in the curve, so a pick has the same keys
// wherever it appears.
json pickJson(const Calibration::Pick& pick) {
  return {{"amdLayers", pick.amdLayers},
          {"decodeTps", pick.decodeTps},
          {"macBytes", pick.macBytes},
          {"amdBytes", pick.amdBytes},
          {"objective", optionalJson(pick.objective)},
          {"objectiveValue", optionalNumber(pick.objectiveValue)}};
}

json picksJson(const Calibration::Picks& picks) {
  json out = json::object();
  for (const auto& [profile, pick] : picks) out[profile] = pickJson(pick);
  return out;
}

// The curve nests three levels: each row has a context, its picks are keyed by metric, and each
// metric holds picks keyed by profile. message and canAdopt are computed by the result's methods
// while printing, not copied from its fields.
json calibrationJson(const Calibration& c) {
  json measured = json::array();
  for (const auto& pick : c.measured) measured.push_back(pickJson(pick));
  json curve = json::array();
  for (const auto& row : c.curve) {
    json metrics = json::object();
    for (const auto& [metric, picks] : row.picks) metrics[metric] = picksJson(picks);
    curve.push_back({{"context", row.context}, {"picks", metrics}});
  }
  const auto message = c.message();
  return {{"status", c.status},
          {"changed", c.changed},
          {"picks", picksJson(c.picks)},
          {"measured", measured},
          {"next", c.next},
          {"selected", optionalInteger(c.selected)},
          {"curve", curve},
          {"configuration", optionalJson(c.configuration)},
          {"supported", c.supported},
          {"canMeasureNow", c.canMeasureNow},
          {"adoptable", c.adoptable},
          {"reason", optionalJson(c.reason)},
          {"message", optionalJson(message)},
          {"canAdopt", c.canAdopt()}};
}

json snippetsJson(const std::vector<ClientSettings::Snippet>& snippets) {
  json out = json::array();
  for (const auto& s : snippets)
    out.push_back({{"title", s.title}, {"file", s.file}, {"how", s.how}, {"text", s.text}});
  return out;
}

json clientsJson(const ClientSettings& c) {
  return {{"baseURL", c.baseURL},
          {"note", c.note},
          {"opencode", c.opencode},
          {"env", c.env},
          {"model", c.model},
          {"port", c.port},
          {"snippets", snippetsJson(c.snippets)}};
}

json comfyJson(const ComfyStatus& s) {
  json installs = json::array();
  for (const auto& i : s.installs) {
    installs.push_back({{"name", i.name},
                        {"customNodes", i.customNodes},
                        {"node", i.node},
                        {"version", optionalJson(i.version)},
                        {"target", optionalJson(i.target)},
                        {"dedicated", i.dedicated}});
  }
  return {{"installs", installs},
          {"minVersion", s.minVersion},
          {"takeoverEverywhere", s.takeoverEverywhere},
          {"serverURL", s.serverURL},
          {"serverRunning", s.serverRunning},
          {"port", s.port},
          {"launcher", optionalJson(s.launcher)},
          {"sdBundle", optionalJson(s.sdBundle)}};
}

// Returns -1 for a verb it does not know or arguments that do not fit, which lets resultsVerbs go
// on to settingsVerb. The argument list is its own copy, since taking out an option changes it.
int calibrationVerb(const std::string& verb, std::vector<std::string> args) {
  if (verb == "calibration") {
    // The option must be taken out before the count is checked: FILE --configuration NAME is three
    // arguments at first and one afterwards.
    const auto configuration = probe::takeOption(args, "--configuration");
    if (args.size() != 1) return -1;
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    const auto result =
        configuration ? Calibration::decode(*input, *configuration) : Calibration::decode(*input);
    // A result that does not decode is printed as an error and still returns 0, because the verb
    // itself did its work. An unreadable input instead returns what unreadable gives.
    probe::print(result ? json{{"calibration", calibrationJson(*result)}} : probe::errorJson(result.error()));
    return 0;
  }
  if (verb == "calibration-unavailable" && args.size() == 1) {
    probe::print({{"calibration", calibrationJson(Calibration::unavailable(args[0]))}});
    return 0;
  }
  if (verb == "calibration-line" && args.size() == 1) {
    // The user's locale, as the application sets it: the figures must not
    // follow its decimal mark.
    std::setlocale(LC_ALL, "");
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    // Exceptions are turned off for this parse, so malformed text becomes a discarded value
    // instead of a throw. The line is null when Pick::decode gives no pick.
    const auto pick = Calibration::Pick::decode(json::parse(*input, nullptr, false));
    probe::print({{"line", pick ? json(Calibration::line(*pick)) : json(nullptr)}});
    return 0;
  }
  if (verb == "calibration-picks") {
    const auto context = probe::takeOption(args, "--context");
    const auto metric = probe::takeOption(args, "--metric");
    // The metric is required although it is written like an option; the context may be left out.
    if (args.size() != 1 || !metric) return -1;
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    const auto result = Calibration::decode(*input);
    if (!result) {
      probe::print(probe::errorJson(result.error()));
      return 0;
    }
    // Without --context this stays absent, which picksFor can tell apart from a length of zero.
    std::optional<std::int64_t> tokens;
    if (context) tokens = std::strtoll(context->c_str(), nullptr, 10);
    probe::print({{"picks", picksJson(result->picksFor(tokens, *metric))}});
    return 0;
  }
  return -1;
}

int settingsVerb(const std::string& verb, std::vector<std::string> args) {
  if (verb == "clients") {
    const auto recommend = probe::takeOption(args, "--recommend");
    if (args.size() != 1) return -1;
    std::optional<AgentSettingsRecommendation> recommendation;
    if (recommend) {
      // Two figures are needed, context first and output second: 32000,4096 becomes 32000 and
      // 4096. Any other count is treated as wrong usage, before the input is read.
      const auto figures = probe::split(*recommend);
      if (figures.size() != 2) return -1;
      recommendation = AgentSettingsRecommendation{"probe", std::strtoll(figures[0].c_str(), nullptr, 10),
                                                   std::strtoll(figures[1].c_str(), nullptr, 10)};
    }
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    const auto settings = ClientSettings::decode(*input);
    json out = {{"clients", settings ? clientsJson(*settings) : json(nullptr)}};
    // The adjusted texts are added only when the settings decoded and a recommendation was given.
    // Otherwise their keys are missing from the output, whereas a failed decode still prints
    // clients as null.
    if (settings && recommendation) {
      out["connectionSnippets"] = snippetsJson(settings->connectionSnippets(recommendation));
      out["opencodeConfiguration"] = settings->opencodeConfiguration(recommendation);
    }
    probe::print(out);
    return 0;
  }
  if (verb == "comfy") {
    const auto min = probe::takeOption(args, "--supported");
    if (args.size() != 1) return -1;
    const auto input = probe::readInput(args[0]);
    if (!input) return probe::unreadable(args[0]);
    const auto status = ComfyStatus::decode(*input);
    json out = {{"comfy", status ? comfyJson(*status) : json(nullptr)}};
    // One answer per install, in the same order as the installs printed under comfy, so the two
    // lists are matched by position.
    if (status && min) {
      json supported = json::array();
      for (const auto& install : status->installs) supported.push_back(install.supported(*min));
      out["supported"] = supported;
    }
    probe::print(out);
    return 0;
  }
  return -1;
}

int resultsVerbs(const std::string& verb, std::vector<std::string> args) {
  // calibrationVerb gets a copy, because it removes options from its list and settingsVerb must
  // still see the full one; only the last call may move it. Zero or more means the verb was
  // handled. A calibration verb with wrong arguments also falls through, but settingsVerb does not
  // know it, so the result is still -1.
  if (const int done = calibrationVerb(verb, args); done >= 0) return done;
  return settingsVerb(verb, std::move(args));
}

// The help text and the handler are kept together here. The verbs listed are split between
// calibrationVerb and settingsVerb, so a new one needs a branch in either of them and a line in
// this text.
probe::Family resultsFamily{
    "  calibration FILE [--configuration NAME]   a calibration result, its message and canAdopt\n"
    "  calibration-unavailable TEXT        the result standing for a failed read\n"
    "  calibration-line PICK.json          a pick's one-line summary\n"
    "  calibration-picks FILE [--context N] --metric KEY   the picks for an input length\n"
    "  clients FILE [--recommend CONTEXT,OUTPUT]   client connection settings, and the\n"
    "                                      texts adjusted to a recommendation\n"
    "  comfy FILE [--supported MIN]        the ComfyUI install status, and which installs\n"
    "                                      are at least MIN\n",
    &resultsVerbs};

}  // namespace
