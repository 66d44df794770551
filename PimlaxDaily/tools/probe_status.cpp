// pimlax-probe verbs for the status record, its sections and menu lines, the
// named configurations and the speculation texts: each reads files (or "-"
// for standard input) and prints what the records made of them as one JSON
// line.
#include <clocale>
#include <set>

#include "configs/config_store.h"
#include "configs/settings_objects.h"
#include "placement/placement_plan.h"
#include "status/daily_status.h"
#include "status/draft_summary.h"
#include "status/draft_unavailable_reason.h"
#include "status/menu_lines.h"
#include "tools/probe.h"
#include "tools/probe_records.h"

namespace {

using probe::json;
using probe::optionalJson;
using probe::optionalOf;
using probe::print;
using probe::settingsJson;

// Keeps the order of the list; no GPUs give an empty array, not null.
json gpusJson(const std::vector<ConfigGPU>& gpus) {
  json out = json::array();
  for (const auto& gpu : gpus) out.push_back(gpu.encoded());
  return out;
}

// Prints a configuration's fields along with "isPlaceholder", which is derived here by comparing
// its settings with placeholder(). "comfy" is null unless the configuration has that part.
json configurationJson(const Configuration& c) {
  json comfy = nullptr;
  if (c.comfy)
    comfy = {{"engine", wireName(c.comfy->engine)},
             {"checkpoint", optionalJson(c.comfy->checkpoint)},
             {"vae", optionalJson(c.comfy->vae)},
             {"speed", c.comfy->speed},
             {"i2pAutostart", c.comfy->i2pAutostart}};
  return {{"name", c.name},
          {"model", c.model},
          {"id", optionalJson(c.id)},
          {"kind", wireName(c.kind)},
          {"settings", settingsJson(c.settings)},
          {"isPlaceholder", c.settings == placeholder()},
          {"comfy", comfy},
          {"gpus", gpusJson(c.gpus)}};
}

// Entries are keyed by the store's map key, while each one also carries the name held in the
// configuration itself.
json storeJson(const ConfigStore& store) {
  json configurations = json::object();
  for (const auto& [name, c] : store.configurations) configurations[name] = configurationJson(c);
  return {{"configurations", configurations}, {"defaults", store.defaults}};
}

// Shared by the status record and the menu-lines verb, so both print the lines in the same shape.
json menuJson(const MenuLines& lines) {
  return {{"problem", lines.problem}, {"summary", lines.summary}, {"api", optionalJson(lines.api)}};
}

// Null when nothing is loading. The label is computed by the record; the other entries are its
// plain fields.
json loadJson(const std::optional<LoadProgress>& load) {
  if (!load) return nullptr;
  return {{"model", optionalJson(load->model)},
          {"stage", load->stage},
          {"upload", optionalOf(load->upload)},
          {"elapsed", load->elapsed},
          {"expected", optionalOf(load->expected)},
          {"amdDone", optionalOf(load->amdDone)},
          {"amdTotal", optionalOf(load->amdTotal)},
          {"macDone", load->macDone},
          {"macTotal", load->macTotal},
          {"label", load->label()}};
}

// Puts the record's stored fields next to what it derives from them: phase(), title(), canStop()
// and the menu lines. The nested parts are built first, and each optional one starts as null so
// that its key is printed even when the part is absent.
json statusJson(const DailyStatus& s) {
  json loaded = nullptr;
  if (const auto& c = s.loadedConfiguration)
    loaded = {{"id", optionalJson(c->id)},
              {"name", c->name},
              {"model", c->model},
              {"gpus", gpusJson(c->gpus)},
              {"context_tokens", optionalOf(c->context_tokens)},
              {"gpu_placement", optionalOf(c->gpu_placement)}};
  json sections = json::array();
  for (const auto& section : s.sections) {
    json rows = json::array();
    // Each row becomes a two-element array, so the order and any repeated key survive. This relies
    // on rows being an array: on a JSON object, push_back of such a pair would add a member
    // instead.
    for (const auto& row : section.rows) rows.push_back({row.key, row.value});
    sections.push_back({{"title", section.title}, {"rows", rows}});
  }
  json releases = json::array();
  for (const auto& r : s.pendingReleases)
    releases.push_back({{"node", r.node}, {"reason", optionalJson(r.reason)}});
  json agent = nullptr;
  if (const auto& a = s.agentSettings)
    agent = {{"model", a->model},
             {"contextTokens", a->contextTokens},
             {"maxOutputTokens", a->maxOutputTokens},
             {"copyText", a->copyText()}};
  return {{"loadedConfiguration", loaded},
          {"hasSelectionRebindObservation", s.hasSelectionRebindObservation},
          {"selectionRebindAllowed", s.selectionRebindAllowed},
          {"health", s.health},
          {"metalOnly", s.metalOnly},
          {"metalState", optionalJson(s.metalState)},
          {"metalModel", optionalJson(s.metalModel)},
          {"metalAPI", optionalJson(s.metalAPI)},
          {"operation", optionalJson(s.operation)},
          {"problems", s.problems},
          {"model", optionalJson(s.model)},
          {"api", optionalJson(s.api)},
          {"ownerState", optionalJson(s.ownerState)},
          {"ownerPID", optionalOf(s.ownerPID)},
          {"speculativeMode", optionalJson(s.speculativeMode)},
          {"pending", optionalJson(s.pending)},
          {"warmStart", s.warmStart},
          {"sections", sections},
          {"summary", s.summary},
          {"load", loadJson(s.load)},
          {"agentSettings", agent},
          {"egpuPCI", optionalJson(s.egpuPCI)},
          {"amdLayers", optionalOf(s.amdLayers)},
          {"vramUsed", optionalOf(s.vramUsed)},
          {"vramTotal", optionalOf(s.vramTotal)},
          {"vramKV", optionalOf(s.vramKV)},
          {"decodeTPS", optionalOf(s.decodeTPS)},
          {"lastUnloadModel", optionalJson(s.lastUnloadModel)},
          {"pendingReleases", releases},
          {"calibrationReservations", wireName(s.calibrationReservations.kind())},
          {"phase", wireName(s.phase())},
          {"title", s.title()},
          {"canStop", s.canStop()},
          {"menuLines", menuJson(MenuLines(s))}};
}

// Nothing comes back both for input that cannot be read and for text that is not JSON. A file
// holding just "null" is valid and gives a present value that is JSON null.
std::optional<json> jsonFile(const std::string& path) {
  const auto text = probe::readInput(path);
  if (!text) return std::nullopt;
  // The false turns parse exceptions off; bad text then yields a discarded value, which the next
  // line tests for.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A per-model settings object read as the store reads one; `--metal` marks
// the model as running on the Mac's GPU, which the object never says.
std::optional<ModelSettings> settingsFile(const std::string& path, bool metal = false) {
  const auto object = jsonFile(path);
  if (!object) return std::nullopt;
  auto settings = ModelSettings::make(*object);
  // Written on every success, so a call without the flag sets it to false. Settings that make()
  // refuses stay empty.
  if (settings) settings->metal = metal;
  return settings;
}

// An unreadable file, text that is not JSON and a list the decoder refuses all come out as no
// devices, so the answers built on it are the same as for an empty list.
std::vector<GPUDevice> devicesFile(const std::string& path) {
  const auto value = jsonFile(path);
  if (!value) return {};
  auto devices = GPUDevice::decodeList(*value);
  return devices ? *devices : std::vector<GPUDevice>{};
}

// Prints the store and then one extra key for each question asked. The options are taken out of
// args first, so what is left has to be exactly the one FILE. A file that cannot be read returns
// 1; a store that is rejected is an answer, printed as null with 0.
int configsVerb(std::vector<std::string> args) {
  const auto of = probe::takeOption(args, "--of");
  const auto freeName = probe::takeOption(args, "--free-name");
  const auto taken = probe::takeOption(args, "--taken");
  const auto object = probe::takeOption(args, "--object");
  const auto missing = probe::takeOption(args, "--missing");
  const auto devices = probe::takeOption(args, "--devices");
  // --missing and --devices are accepted only together; this is what makes dereferencing devices
  // valid further down, where only missing is tested.
  if (args.size() != 1 || (missing.has_value() != devices.has_value())) return -1;
  const auto text = probe::readInput(args[0]);
  if (!text) return 1;
  const auto store = ConfigStore::make(*text);
  if (!store) {
    print({{"store", nullptr}});
    return 0;
  }
  json out{{"store", storeJson(*store)}};
  // Each answer's key appears only when its option was given, so an absent key means "not asked"
  // and is distinct from a null or empty answer.
  if (of) {
    json names = json::array();
    for (const auto& c : store->of(*of)) names.push_back(c.name);
    out["of"] = names;
  }
  if (freeName) {
    // --taken matters only along with --free-name. Going through a set drops repeated names.
    const auto list = taken ? probe::split(*taken) : std::vector<std::string>{};
    out["freeName"] = store->freeName(*freeName, std::set<std::string>(list.begin(), list.end()));
  }
  if (object) {
    // An unknown name answers null rather than failing the verb.
    const auto it = store->configurations.find(*object);
    out["object"] = it == store->configurations.end() ? json(nullptr) : it->second->object();
  }
  if (missing) {
    const auto it = store->configurations.find(*missing);
    const auto present = devicesFile(*devices);
    // For an unknown name only "missing" is printed, as null; "matching" and "detached" are left
    // out.
    if (it == store->configurations.end()) {
      out["missing"] = nullptr;
    } else {
      out["missing"] = it->second->missing(present);
      json matched = json::object();
      // Maps the id under which the configuration matched a device to that device's own device_id.
      for (const auto& [id, device] : it->second->matching(present)) matched[id] = device.device_id;
      out["matching"] = matched;
      json detached = json::array();
      // Goes through all of the configuration's GPUs, whether or not the given devices include
      // them.
      for (const auto& gpu : it->second->gpus) detached.push_back(gpu.detached().encoded());
      out["detached"] = detached;
    }
  }
  print(out);
  return 0;
}

// Each flag and option is optional, and anything left over in args is refused with -1.
// --next-metal has an effect only with --next, since it is passed on just when that file is read.
int speculationSummaryVerb(std::vector<std::string> args) {
  const bool running = probe::takeFlag(args, "--running");
  const bool metal = probe::takeFlag(args, "--metal");
  const bool nextMetal = probe::takeFlag(args, "--next-metal");
  const auto next = probe::takeOption(args, "--next");
  const auto mode = probe::takeOption(args, "--mode");
  const auto owner = probe::takeOption(args, "--owner");
  if (!args.empty()) return -1;
  std::optional<ModelSettings> settings;
  // Without --next the summary gets empty settings, which is a valid case. Settings that were
  // named but could not be read or accepted return 1, so the two are not confused.
  if (next) {
    settings = settingsFile(*next, nextMetal);
    if (!settings) return 1;
  }
  print({{"summary", speculationSummary(settings, running, metal, mode, owner)}});
  return 0;
}

// Picks the verb and checks its argument count; a count that does not fit falls through to -1.
// Input that is read but refused is printed as an error or as "rejected" with 0.
int statusVerb(const std::string& verb, std::vector<std::string> args) {
  if (verb == "status" && args.size() == 1) {
    const auto bytes = probe::readInput(args[0]);
    if (!bytes) return 1;
    const auto status = DailyStatus::make(*bytes);
    if (status) {
      // A failure carries one of several reasons. A DailyError has its own JSON form; any other
      // reason is printed under the case "decoding" with its description.
      print(statusJson(*status));
    } else if (const auto* error = std::get_if<DailyError>(&status.error().reason)) {
      print(probe::errorJson(*error));
    } else {
      print({{"error", {{"case", "decoding"}, {"description", status.error().description()}}}});
    }
    return 0;
  }
  if (verb == "menu-lines" && args.empty()) {
    // There is no file to read here: the lines are built from an empty status.
    print(menuJson(MenuLines(std::nullopt)));
    return 0;
  }
  if (verb == "configs") return configsVerb(std::move(args));
  if (verb == "config-object" && args.size() == 1) {
    const auto settings = settingsFile(args[0]);
    // "rejected" covers an unreadable file, bad JSON and settings that make() refuses, since
    // settingsFile() returns nothing for all three.
    print(settings ? json{{"object", configObject(*settings)}} : json{{"rejected", true}});
    return 0;
  }
  // The first test allows more than two because the flag is still in args. "apply --base-metal A
  // B" starts with three and ends with two; "apply --base-metal A" passes here but is left with
  // one and returns -1.
  if (verb == "apply" && args.size() >= 2) {
    const bool metal = probe::takeFlag(args, "--base-metal");
    if (args.size() != 2) return -1;
    // The flag goes to the base only; the applied settings are read with metal false.
    const auto base = settingsFile(args[0], metal);
    const auto applied = settingsFile(args[1]);
    // Both files have to be accepted, and the output does not say which one was refused.
    print(base && applied ? json{{"settings", settingsJson(applying(*base, *applied))}}
                          : json{{"rejected", true}});
    return 0;
  }
  if (verb == "speculation-summary") return speculationSummaryVerb(std::move(args));
  // Counts arguments as apply does, before and after the flag is taken out.
  if (verb == "speculative-check" && args.size() >= 2) {
    const bool metal = probe::takeFlag(args, "--metal");
    if (args.size() != 2) return -1;
    // An unreadable plan returns 1, whereas unreadable settings below are printed as "rejected"
    // with 0.
    const auto bytes = probe::readInput(args[0]);
    if (!bytes) return 1;
    const auto plan = PlacementPlan::decode(*bytes);
    if (!plan) {
      print({{"error", {{"description", plan.error().description()}}}});
      return 0;
    }
    const auto settings = settingsFile(args[1], metal);
    if (!settings) {
      print({{"rejected", true}});
      return 0;
    }
    // The reason is asked for only when the mode is unsupported; otherwise it is null.
    const bool supported = plan->speculative.supports(*settings);
    print({{"supports", supported},
           {"reason", supported ? json(nullptr) : json(unavailableReason(plan->speculative, *settings))}});
    return 0;
  }
  return -1;
}

// Compares the verb with the list before touching the locale, because setlocale changes the whole
// process and a verb that is not in the list should leave it alone. A verb handled in statusVerb()
// but absent from this list is never reached.
int statusVerbs(const std::string& verb, std::vector<std::string> args) {
  static const char* const ours[] = {"status", "menu-lines",          "configs",          "config-object",
                                     "apply",  "speculation-summary", "speculative-check"};
  bool mine = false;
  for (const char* name : ours) mine = mine || verb == name;
  if (!mine) return -1;
  // Under the user's locale, as the application runs: the figures these
  // verbs print must read the same under any of them.
  std::setlocale(LC_ALL, "");
  return statusVerb(verb, std::move(args));
}

// Ties the help text to statusVerbs(). A new verb needs its line here, its name in that function's
// list and its branch in statusVerb().
probe::Family statusFamily{
    "  status FILE                         a `status --json` output: every field, phase, title,\n"
    "                                      stop, sections, summary and menu lines, or the error\n"
    "  menu-lines                          the menu lines while there is no status\n"
    "  configs FILE [--of MODEL] [--free-name BASE [--taken A,B]] [--object NAME]\n"
    "          [--missing NAME --devices FILE]   a `configs --json` line: the store (null when\n"
    "                                      rejected) and the answers asked for\n"
    "  config-object SETTINGS              the saved object of a settings object\n"
    "  apply [--base-metal] BASE APPLIED   settings APPLIED laid over settings BASE\n"
    "  speculative-check [--metal] PLAN SETTINGS   whether the plan's capability supports the\n"
    "                                      settings' speculative mode, and why not\n"
    "  speculation-summary [--next SETTINGS [--next-metal]] [--running] [--metal] [--mode M]\n"
    "          [--owner STATE]             the speculation summary line\n",
    &statusVerbs};

}  // namespace
