// pimlax-probe verbs for the catalogue, calibration-reservation and loading
// records: each reads a file (or "-" for standard input) and prints what the
// reader made of it as one JSON line.
#include <clocale>
#include <cstdlib>

#include "calibration/calibration_observation.h"
#include "calibration/calibration_reservations.h"
#include "catalog/external_api.h"
#include "catalog/model_engines.h"
#include "catalog/model_folder.h"
#include "catalog/model_row.h"
#include "loading/load_progress.h"
#include "loading/load_request.h"
#include "placement/draft_labels.h"
#include "tools/probe.h"
#include "tools/probe_records.h"

namespace {

using probe::json;
using probe::optionalJson;
using probe::optionalOf;
using probe::print;

json rowJson(const ModelRow& r) {
  return {{"id", r.id},
          {"title", r.title},
          {"subtitle", r.subtitle},
          {"registered", r.registered},
          {"added", r.added},
          {"supported", r.supported},
          {"source", optionalJson(r.source)},
          {"path", optionalJson(r.path)},
          {"name", optionalJson(r.name)},
          {"metal", r.metal},
          {"configurationOnly", r.configurationOnly}};
}

json folderJson(const ModelFolder& f) {
  return {
      {"name", f.name}, {"path", f.path}, {"enabled", f.enabled}, {"preset", f.preset}, {"exists", f.exists}};
}

// State and source are printed as their wire names, so the output does not depend on the numeric
// values of the enumerations. Used by both the reservations and the observation verbs.
json reservationJson(const CalibrationReservation& r) {
  return {
      {"id", r.id}, {"deviceIDs", r.deviceIDs}, {"state", wireName(r.state)}, {"source", wireName(r.source)}};
}

json reservationsJson(const CalibrationReservations& reservations) {
  json out{{"case", wireName(reservations.kind())}};
  // "list" is written for the known case alone. A reader can thus tell a known but empty list,
  // "list": [], from a status whose reservations are not known, which has no such key.
  if (reservations.kind() == CalibrationReservations::Case::known) {
    out["list"] = json::array();
    for (const auto& r : reservations.list()) out["list"].push_back(reservationJson(r));
  }
  return out;
}

json progressJson(const LoadProgress& p) {
  return {{"model", optionalJson(p.model)},
          {"stage", p.stage},
          {"upload", optionalOf(p.upload)},
          {"elapsed", p.elapsed},
          {"expected", optionalOf(p.expected)},
          {"amdDone", optionalOf(p.amdDone)},
          {"amdTotal", optionalOf(p.amdTotal)},
          {"macDone", p.macDone},
          {"macTotal", p.macTotal}};
}

// The input as JSON; text that is not JSON reads as null.
json inputJson(const std::string& text) {
  // A discarded value is not ordinary JSON, so it is replaced by null before a record reader gets
  // it. The verbs that use this then print what the reader makes of null and still return 0.
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json() : value;
}

// Works in two parts. speculative-label and load-request come first because their arguments are
// not an input file; the verbs after them share the option handling, the count check and the
// reading of args[0].
int catalogVerb(const std::string& verb, std::vector<std::string> args) {
  if (verb == "speculative-label" && args.size() <= 1) {
    const std::optional<std::string> word = args.empty() ? std::nullopt : std::optional(args[0]);
    // The two device keys start as null and are filled in when the word names a draft device, so
    // the line has the same three keys in each case.
    json out{{"modeLabel", optionalJson(speculativeModeLabel(word))},
             {"draftDevice", nullptr},
             {"draftDeviceLabel", nullptr}};
    if (word) {
      if (const auto device = draftDeviceNamed(*word)) {
        out["draftDevice"] = wireName(*device);
        out["draftDeviceLabel"] = label(*device);
      }
    }
    print(out);
    return 0;
  }
  if (verb == "load-request") {
    // Both options are required and leave the vector before HOME is counted. A home without a
    // pending request prints no line at all and still returns 0, so empty output is the answer
    // "none".
    const auto now = probe::takeOption(args, "--now");
    const auto maxAge = probe::takeOption(args, "--max-age");
    if (args.size() != 1 || !now || !maxAge) return -1;
    const auto request = LoadRequest::pending(args[0], std::strtod(now->c_str(), nullptr),
                                              std::strtod(maxAge->c_str(), nullptr));
    if (request)
      print({{"id", request->id}, {"name", request->name}, {"client", optionalJson(request->client)}});
    return 0;
  }

  // An option is taken for its own verb alone. With another verb it stays in args and fails the
  // count below: "model-rows --devices A FILE" still has three arguments and gives -1.
  const auto denied = verb == "model-folders" ? probe::takeOption(args, "--denied") : std::nullopt;
  const auto devices = verb == "reservations" ? probe::takeOption(args, "--devices") : std::nullopt;
  if (args.size() != 1) return -1;
  const auto input = probe::readInput(args[0]);
  // Input that cannot be read is answered with -1 and no line, the same as wrong arguments.
  if (!input) return -1;

  if (verb == "model-rows") {
    json rows = json::array();
    for (const auto& r : ModelRow::rows(*input)) rows.push_back(rowJson(r));
    print({{"rows", rows}});
    return 0;
  }
  if (verb == "model-folders") {
    const auto folders = ModelFolder::parse(*input);
    json out{{"folders", json::array()}};
    for (const auto& f : folders) out["folders"].push_back(folderJson(f));
    // "denied" is added only when --denied was given: the folder that the message is matched to,
    // or null when there is none. The lookup goes through the folders just parsed, so it has to
    // follow the parse.
    if (denied) {
      const auto folder = ModelFolder::denied(*denied, folders);
      out["denied"] = folder ? folderJson(*folder) : json(nullptr);
    }
    print(out);
    return 0;
  }
  if (verb == "external-apis") {
    json apis = json::array();
    for (const auto& a : ExternalAPI::parse(*input))
      apis.push_back(
          {{"name", a.name}, {"address", a.address}, {"models", a.models}, {"modelIDs", a.modelIDs()}});
    print({{"apis", apis}});
    return 0;
  }
  if (verb == "model-engines") {
    // An object keyed by model id, so the engines come out sorted by id and not in the order of
    // the input.
    json engines = json::object();
    for (const auto& [id, e] : ModelEngines::parse(inputJson(*input)))
      engines[id] = {{"available", e.available}, {"saved", e.saved}};
    print({{"engines", engines}});
    return 0;
  }
  if (verb == "reservations") {
    const auto reservations = CalibrationReservations::fromStatus(inputJson(*input));
    json out = reservationsJson(reservations);
    // Keeps "no --devices" apart from a list of devices: without the option ids stays unset, while
    // "A,B" gives two ids. loadRefusal receives that difference.
    std::optional<std::vector<std::string>> ids;
    if (devices) ids = probe::split(*devices);
    out["loadRefusal"] = optionalJson(reservations.loadRefusal(ids));
    print(out);
    return 0;
  }
  if (verb == "observation") {
    // One status record gives both parts of the output: the reservations as a whole and the runs,
    // each of which carries the reservation it belongs to.
    const auto observation = CalibrationObservation::fromStatus(inputJson(*input));
    json runs = json::array();
    for (const auto& run : observation.runs) {
      runs.push_back({{"id", run.id()},
                      {"reservation", reservationJson(run.reservation)},
                      {"runID", optionalJson(run.runID)},
                      {"executor", optionalJson(run.executor)}});
    }
    print({{"reservations", reservationsJson(observation.reservations)},
           {"runs", runs},
           {"returnPending", observation.returnPending}});
    return 0;
  }
  if (verb == "load-progress") {
    const auto progress = LoadProgress::make(inputJson(*input));
    // An input without a usable record prints "record": null alone, with no label or fraction, and
    // counts as a result, with exit code 0.
    if (!progress) {
      print({{"record", nullptr}});
      return 0;
    }
    print({{"record", progressJson(*progress)},
           {"label", progress->label()},
           {"fraction", optionalOf(progress->fraction())}});
    return 0;
  }
  return -1;
}

// Filters by name before anything else happens. Without that, a verb of another family would
// change the process's locale, and with "-" as its argument catalogVerb would use up the standard
// input that the verb's own family still has to read. A verb added to catalogVerb must be added to
// this list as well, or it is never reached.
int catalogVerbs(const std::string& verb, std::vector<std::string> args) {
  static const char* const ours[] = {"model-rows",    "model-folders",     "external-apis",
                                     "model-engines", "speculative-label", "reservations",
                                     "observation",   "load-progress",     "load-request"};
  bool mine = false;
  for (const char* name : ours) mine = mine || verb == name;
  if (!mine) return -1;
  // Under the user's locale, as the application runs: the figures these
  // verbs print must read the same under any of them.
  std::setlocale(LC_ALL, "");
  return catalogVerb(verb, std::move(args));
}

// Registers the family at static initialisation. The list of names in catalogVerbs, the branches
// of catalogVerb and this text have to be kept in step by hand.
probe::Family catalogFamily{
    "  model-rows FILE                     the model list's rows of a `models` output\n"
    "  model-folders [--denied MESSAGE] FILE   the folders, and the one a permission failure names\n"
    "  external-apis FILE                  the external APIs with their model ids\n"
    "  model-engines FILE                  engines per model of a \"models.list\" result\n"
    "  speculative-label [WORD]            the mode label, and the draft device with its label\n"
    "  reservations [--devices ID,...] FILE   a status's reservations and the Load refusal\n"
    "  observation FILE                    a \"calibration.status\" result as observed\n"
    "  load-progress FILE                  a \"load\" object, its label and fraction\n"
    "  load-request HOME --now N --max-age N   the home's pending load request, if any\n"
    "  (FILE \"-\" reads standard input)\n",
    &catalogVerbs};

}  // namespace
