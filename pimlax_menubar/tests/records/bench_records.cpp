/*
 * Converts the store's published properties to JSON and back, so that a bench command can name a
 * property, read it or replace it. A set of file-local encode overloads builds the JSON, and
 * matching decode overloads rebuild typed values and answer false on input they refuse.
 * STORE_PUBLISHED_PROPERTIES is expanded several times into chains of name comparisons, which
 * carry a text name to the right getter, setter and overload. Reads go straight from getter to
 * encoder. Writes decode first and reach the model through StoreTestAccess only once the whole
 * value was accepted, while bad names and bad values surface as BenchUsageError.
 */
#include "bench_records.h"

#include <memory>

#include "store/agents_state.h"
#include "store/configs_state.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store/store_state.h"
#include "store_test_access.h"

namespace bench {
namespace {

using nlohmann::json;

// Encoders. The records with an encoder of their own use it; the small ones
// here write the fields a test looks at, under the names the tool's JSON
// gives them where it has them.

template <class T>
json encode(const std::optional<T>& value);
// The container templates are declared ahead of their bodies because the record encoders below
// already call them. Argument-dependent lookup for something like a vector of strings searches
// only std, so without these declarations those calls would not find them.
template <class T>
json encode(const std::vector<T>& list);
template <class T>
json encode(const std::map<std::string, T>& map);
template <class T>
json encode(const std::set<T>& set);

// Pass a std::string, not a literal: a const char* converts to bool by a standard conversion,
// which beats the constructor of std::string, so encode("x") would produce true.
json encode(const std::string& value) { return value; }
json encode(bool value) { return value; }
// Integers need exactly this type. A plain int converts equally well to bool, std::int64_t and
// double, so encode of an int is ambiguous and does not compile.
json encode(std::int64_t value) { return value; }
json encode(double value) { return value; }
json encode(const NativeRuntimeTarget& target) { return target.encoded(); }
json encode(const pages::Selection& selection) { return selection.token(); }
json encode(const GPUDevice& gpu) { return gpu.encoded(); }
json encode(const NodeState& node) { return node.encoded(); }
json encode(const Configuration& configuration) { return configuration.object(); }

// The nested braces become an object because each inner pair starts with a string. nlohmann::json
// keeps its keys sorted, so the output order is alphabetical and not the order written here.
json encode(const CalibrationReservation& reservation) {
  return {{"id", reservation.id},
          {"device_ids", reservation.deviceIDs},
          {"state", wireName(reservation.state)},
          {"source", wireName(reservation.source)}};
}

// The JSON type tells the cases apart: a known list is an array, even when it is empty, and the
// other cases are a single word. A reader can therefore distinguish "no reservations" from "the
// reservations could not be learned".
json encode(const CalibrationReservations& reservations) {
  if (reservations.kind() != CalibrationReservations::Case::known) return wireName(reservations.kind());
  return encode(reservations.list());
}

json encode(const CalibrationObservation& observation) {
  json runs = json::array();
  for (const auto& run : observation.runs) {
    runs.push_back({{"reservation", encode(run.reservation)},
                    {"run_id", encode(run.runID)},
                    {"executor", encode(run.executor)}});
  }
  return {{"reservations", encode(observation.reservations)},
          {"runs", runs},
          {"return_pending", observation.returnPending}};
}

// The placement is spelled out with a conditional because there is no encode overload for its
// type; json() is null, the same result the optional encoder gives for an empty value.
json encode(const DailyStatus::LoadedConfiguration& loaded) {
  json gpus = json::array();
  for (const auto& gpu : loaded.gpus) gpus.push_back(gpu.encoded());
  return {{"id", encode(loaded.id)},
          {"name", loaded.name},
          {"model", loaded.model},
          {"gpus", gpus},
          {"context_tokens", encode(loaded.context_tokens)},
          {"gpu_placement", loaded.gpu_placement ? loaded.gpu_placement->encoded() : json()}};
}

// Mixes stored fields with values computed at the time of the call: phase() and title() are
// evaluated here, and "loading" reports only whether a load record is present, not its contents.
json encode(const DailyStatus& status) {
  json releases = json::array();
  for (const auto& release : status.pendingReleases) {
    releases.push_back({{"node", release.node}, {"unconfirmed", encode(release.reason)}});
  }
  // "selection_rebind_allowed" has three values. It is null while there is no observation, and
  // true or false once there is one, so an unobserved false is not mistaken for a refusal.
  return {{"health", status.health},
          {"phase", wireName(status.phase())},
          {"title", status.title()},
          {"metal_only", status.metalOnly},
          {"metal",
           {{"state", encode(status.metalState)},
            {"model", encode(status.metalModel)},
            {"api", encode(status.metalAPI)}}},
          {"operation", encode(status.operation)},
          {"problems", status.problems},
          {"model", encode(status.model)},
          {"api", encode(status.api)},
          {"owner",
           {{"state", encode(status.ownerState)},
            {"pid", encode(status.ownerPID)},
            {"speculative_mode", encode(status.speculativeMode)},
            {"pending", encode(status.pending)}}},
          {"warm_start", status.warmStart},
          {"summary", status.summary},
          {"loading", status.load.has_value()},
          {"egpu_pci", encode(status.egpuPCI)},
          {"amd_layers", encode(status.amdLayers)},
          {"vram_used", encode(status.vramUsed)},
          {"vram_total", encode(status.vramTotal)},
          {"vram_kv", encode(status.vramKV)},
          {"decode_tps", encode(status.decodeTPS)},
          {"last_unload_model", encode(status.lastUnloadModel)},
          {"pending_releases", releases},
          {"selection_rebind_allowed",
           status.hasSelectionRebindObservation ? json(status.selectionRebindAllowed) : json()},
          {"loaded_configuration", encode(status.loadedConfiguration)},
          {"calibration_reservations", encode(status.calibrationReservations)}};
}

json encode(const LoadRequest& request) {
  return {{"id", request.id}, {"name", request.name}, {"client", encode(request.client)}};
}

json encode(const ClientSettings& clients) {
  json snippets = json::array();
  for (const auto& s : clients.snippets) {
    snippets.push_back({{"title", s.title}, {"file", s.file}, {"how", s.how}, {"text", s.text}});
  }
  return {{"base_url", clients.baseURL}, {"note", clients.note},   {"opencode", clients.opencode},
          {"env", clients.env},          {"model", clients.model}, {"port", clients.port},
          {"snippets", snippets}};
}

// The keys must stay in step with the ModelRow decoder below. Apart from "id", a key renamed on
// one side only would count as absent there and leave the field at its default without an error.
json encode(const ModelRow& row) {
  return {{"id", row.id},
          {"title", row.title},
          {"subtitle", row.subtitle},
          {"registered", row.registered},
          {"added", row.added},
          {"supported", row.supported},
          {"source", encode(row.source)},
          {"path", encode(row.path)},
          {"name", encode(row.name)},
          {"metal", row.metal},
          {"configuration_only", row.configurationOnly}};
}

json encode(const ModelEngines& engines) {
  return {{"available", engines.available}, {"saved", engines.saved}};
}

json encode(const ModelFolder& folder) {
  return {{"name", folder.name},
          {"path", folder.path},
          {"enabled", folder.enabled},
          {"preset", folder.preset},
          {"exists", folder.exists}};
}

json encode(const ExternalAPI& api) {
  return {{"name", api.name}, {"address", api.address}, {"models", api.models}};
}

// The flat fields serverURL, serverRunning and port are grouped under one "server" object, so the
// JSON shape differs from the record's layout.
json encode(const ComfyStatus& comfy) {
  json installs = json::array();
  for (const auto& i : comfy.installs) {
    installs.push_back({{"name", i.name},
                        {"custom_nodes", i.customNodes},
                        {"node", i.node},
                        {"version", encode(i.version)},
                        {"target", encode(i.target)},
                        {"dedicated", i.dedicated}});
  }
  return {{"installs", installs},
          {"min_version", comfy.minVersion},
          {"takeover_everywhere", comfy.takeoverEverywhere},
          {"server", {{"url", comfy.serverURL}, {"running", comfy.serverRunning}, {"port", comfy.port}}},
          {"launcher", encode(comfy.launcher)},
          {"sd_bundle", encode(comfy.sdBundle)}};
}

json encode(const ImageStatus& image) {
  return {{"phase", image.phase},
          {"busy", encode(image.busy)},
          {"busy_label", encode(image.busyLabel)},
          {"owner", encode(image.owner)},
          {"model", encode(image.model)},
          {"problems", encode(image.problems)},
          {"comfy_url", encode(image.comfyUrl)},
          {"title", image.title()}};
}

// These keys are read back by the RemoteComfyServer decoder, which insists on id, name, url and
// state; change both together.
json encode(const RemoteComfyServer& server) {
  return {{"id", server.id},           {"name", server.name},
          {"url", server.url},         {"auth_env", encode(server.authEnv)},
          {"state", server.state},     {"running", server.running},
          {"pending", server.pending}, {"error", encode(server.error)}};
}

json encode(const UnregisteredFile& file) {
  return {{"kind", file.kind}, {"name", file.name}, {"path", file.path}, {"bytes", encode(file.bytes)}};
}

// A null "files" and an empty array are different states, and the decoder for this type keeps them
// apart too.
json encode(const store::DailyModel::UnregisteredFiles& unregistered) {
  return {{"files", encode(unregistered.files)}, {"message", encode(unregistered.message)}};
}

// The power value comes from powerW() and not from a field, and an absent placement is written as
// null instead of being left out.
json encode(const ModelSettings& settings) {
  return {{"amd_layers", settings.amdLayers},
          {"context_tokens", settings.contextTokens},
          {"default_max_tokens", settings.defaultMaxTokens},
          {"power_w", settings.powerW()},
          {"metal_level", settings.metalLevel},
          {"gpu_placement", settings.gpuPlacement ? settings.gpuPlacement->encoded() : json()}};
}

json encode(const PlacementPlan& plan) {
  return {{"model", plan.model},
          {"metal", plan.metal},
          {"api", encode(plan.api)},
          {"registered", plan.registered},
          {"split", plan.split},
          {"layers", plan.layers},
          {"context_limit", plan.contextLimit},
          {"settings", encode(plan.settings)},
          {"native_runtime_targets", encode(plan.nativeRuntimeTargets)},
          {"known", encode(plan.known)},
          {"load_blocker", encode(plan.loadBlocker)}};
}

json encode(const Calibration& calibration) {
  return {{"status", calibration.status},
          {"changed", calibration.changed},
          {"next", calibration.next},
          {"selected", encode(calibration.selected)},
          {"configuration", encode(calibration.configuration)},
          {"supported", calibration.supported},
          {"can_measure_now", calibration.canMeasureNow},
          {"adoptable", calibration.adoptable},
          {"reason", encode(calibration.reason)}};
}

json encode(const ConfigStore& store) {
  return {{"configurations", encode(store.configurations)}, {"defaults", encode(store.defaults)}};
}

json encode(const PipResult& result) {
  json refused = json::array();
  for (const auto& r : result.refused) refused.push_back({{"name", r.name}, {"reason", encode(r.reason)}});
  json substituted = json::array();
  for (const auto& s : result.substituted) substituted.push_back({{"name", s.name}, {"by", s.by}});
  return {{"status", result.status},          {"installed", result.installed},
          {"present", result.present},        {"refused", refused},
          {"substituted", substituted},       {"restart_required", result.restartRequired},
          {"message", encode(result.message)}};
}

// Tests presence, not truth: an optional holding false or 0 is written as false or 0, and only an
// empty one becomes null. The bodies stand after the plain overloads because names for types such
// as bool and std::string are looked up from here, not from the place of the call.
template <class T>
json encode(const std::optional<T>& value) {
  return value ? encode(*value) : json();
}

template <class T>
json encode(const std::vector<T>& list) {
  // Starting from json::array() makes an empty list come out as []; a default json would come out
  // as null, which here stands for an absent value.
  json out = json::array();
  for (const auto& item : list) out.push_back(encode(item));
  return out;
}

template <class T>
json encode(const std::map<std::string, T>& map) {
  // Starts as an object for the same reason: an empty map must be {} and not null.
  json out = json::object();
  for (const auto& [key, item] : map) out[key] = encode(item);
  return out;
}

// Elements follow the set's own ordering, so equal sets give identical JSON whatever the order of
// insertion.
template <class T>
json encode(const std::set<T>& set) {
  json out = json::array();
  for (const auto& item : set) out.push_back(encode(item));
  return out;
}

// Decoders for `set`: false when the value cannot be read as the type. A
// type without one cannot be set from the bench.

bool decode(const json& value, std::string& out) {
  // The type is checked first because get<std::string>() throws on any other JSON type, while a
  // decoder has to answer false.
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Strict on purpose of type: 0, 1 and "true" are refused, and only a JSON true or false is taken.
bool decode(const json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// Reads the text form that the encoder writes with token(); text that parse rejects leaves out
// unchanged.
bool decode(const json& value, pages::Selection& out) {
  if (!value.is_string()) return false;
  auto read = pages::Selection::parse(value.get<std::string>());
  if (!read) return false;
  out = std::move(*read);
  return true;
}

bool decode(const json& value, NativeRuntimeTarget& out) {
  auto decoded = NativeRuntimeTarget::decode(value);
  if (!decoded.ok()) return false;
  out = decoded.value();
  return true;
}

bool decode(const json& value, DailyStatus& out) {
  if (!value.is_object()) return false;
  // The value is turned back into text because make takes the JSON as a string. The result is
  // assigned only after it proved usable, so a failure keeps the old status.
  auto made = DailyStatus::make(value.dump());
  if (!made.ok()) return false;
  out = std::move(made).value();
  return true;
}

bool decode(const json& value, ClientSettings& out) {
  auto decoded = ClientSettings::decode(value.dump());
  if (!decoded) return false;
  out = *decoded;
  return true;
}

bool decode(const json& value, CalibrationObservation& out) {
  // The "calibration.status" result it was read from, or the word dump
  // writes for an observation without a readable list.
  if (value == "unknown" || value == "unsupported") {
    // Either word gives an observation whose reservations carry that case and no list.
    out = CalibrationObservation(value == "unknown" ? CalibrationReservations::unknown()
                                                    : CalibrationReservations::unsupported());
    return true;
  }
  if (!value.is_object()) return false;
  // fromStatus has no failure result here, so any JSON object is accepted; only values that are
  // neither an object nor one of the two words are refused.
  out = CalibrationObservation::fromStatus(value);
  return true;
}

// Writes into out as it goes: {"id": "a", "name": 3} returns false with out.id already "a".
// Callers therefore pass a scratch value and discard it on failure, as decoded() and the container
// decoders do.
bool decode(const json& value, LoadRequest& out) {
  if (!value.is_object() || !value.contains("id") || !value.contains("name")) return false;
  if (!decode(value["id"], out.id) || !decode(value["name"], out.name)) return false;
  // Cleared first because out may start as a copy of an earlier request, whose client would
  // otherwise survive. A client that is absent or not a string reads as none.
  out.client.reset();
  if (value.contains("client") && value["client"].is_string())
    out.client = value["client"].get<std::string>();
  return true;
}

bool decode(const json& value, ComfyStatus& out) {
  auto decoded = ComfyStatus::decode(value.dump());
  if (!decoded) return false;
  out = *decoded;
  return true;
}

bool decode(const json& value, ConfigStore& out) {
  auto decoded = ConfigStore::make(value.dump());
  if (!decoded) return false;
  out = *decoded;
  return true;
}

// A row in the form the bench dumps it (the tool's own lines derive titles,
// so they cannot say every field).
bool decode(const json& value, ModelRow& out) {
  if (!value.is_object() || !value.contains("id") || !decode(value["id"], out.id)) return false;
  // A fresh row is filled instead of out, so keys missing from the JSON take default values and
  // not whatever out held before. Only "id" is required: {"id": "m"} is a complete row.
  ModelRow row;
  row.id = out.id;
  auto text = [&](const char* key, std::string& field) {
    return !value.contains(key) || decode(value[key], field);
  };
  auto flag = [&](const char* key, bool& field) { return !value.contains(key) || decode(value[key], field); };
  // Unlike the text and flag helpers, which refuse null as a wrong type, this one treats null like
  // an absent key and leaves the field empty.
  auto optional = [&](const char* key, std::optional<std::string>& field) {
    if (!value.contains(key) || value[key].is_null()) return true;
    std::string read;
    if (!decode(value[key], read)) return false;
    field = read;
    return true;
  };
  if (!text("title", row.title) || !text("subtitle", row.subtitle) || !flag("registered", row.registered) ||
      !flag("added", row.added) || !flag("supported", row.supported) || !optional("source", row.source) ||
      !optional("path", row.path) || !optional("name", row.name) || !flag("metal", row.metal) ||
      !flag("configuration_only", row.configurationOnly)) {
    return false;
  }
  out = std::move(row);
  return true;
}

// The plan tool's JSON.
bool decode(const json& value, PlacementPlan& out) {
  if (!value.is_object()) return false;
  auto decoded = PlacementPlan::decode(value.dump());
  if (!decoded.ok()) return false;
  out = decoded.value();
  return true;
}

// A plan's "settings" object.
bool decode(const json& value, ModelSettings& out) {
  if (!value.is_object()) return false;
  auto made = ModelSettings::make(value);
  if (!made) return false;
  out = *made;
  return true;
}

// The `calibrate --show --json` object.
bool decode(const json& value, Calibration& out) {
  if (!value.is_object()) return false;
  auto decoded = Calibration::decode(value.dump());
  if (!decoded.ok()) return false;
  out = decoded.value();
  return true;
}

bool decode(const json& value, GPUDevice& out) {
  auto decoded = GPUDevice::decode(value);
  if (!decoded.ok()) return false;
  out = decoded.value();
  return true;
}

bool decode(const json& value, NodeState& out) {
  auto decoded = NodeState::decode(value);
  if (!decoded.ok()) return false;
  out = decoded.value();
  return true;
}

// The image tool's `status --json` object.
bool decode(const json& value, ImageStatus& out) {
  if (!value.is_object()) return false;
  auto decoded = ImageStatus::decode(value.dump());
  if (!decoded.ok()) return false;
  out = decoded.value();
  return true;
}

// The service's "models.list" result.
bool decode(const json& value, store::DailyModel::EngineMap& out) {
  if (!value.is_object()) return false;
  // parse reports no failure to this caller, so being an object is the only condition checked
  // here.
  out = ModelEngines::parse(value);
  return true;
}

// The `folders --json` output.
bool decode(const json& value, std::vector<ModelFolder>& out) {
  if (!value.is_array()) return false;
  // The list is parsed as a whole. ModelFolder has no element decoder, so the generic vector
  // decoder further down does not apply to it; ExternalAPI below works the same way.
  out = ModelFolder::parse(value.dump());
  return true;
}

// The `apis --json` output.
bool decode(const json& value, std::vector<ExternalAPI>& out) {
  if (!value.is_array()) return false;
  out = ExternalAPI::parse(value.dump());
  return true;
}

// The package tool's result line.
bool decode(const json& value, PipResult& out) {
  if (!value.is_object()) return false;
  auto decoded = PipResult::parse(value.dump());
  if (!decoded) return false;
  out = *decoded;
  return true;
}

// Optional members of the forms `dump` writes: absent or null is none.
bool optionalText(const json& value, const char* key, std::optional<std::string>& out) {
  // Reset before any check, so no earlier text remains when the key is missing. A value of another
  // type returns false with out already empty.
  out.reset();
  if (!value.contains(key) || value[key].is_null()) return true;
  if (!value[key].is_string()) return false;
  out = value[key].get<std::string>();
  return true;
}

// An absent key means an empty list, but null is refused because it is not an array. On a bad
// element the strings before it stay in out, which is harmless to callers that fill a local
// record.
bool texts(const json& value, const char* key, std::vector<std::string>& out) {
  out.clear();
  if (!value.contains(key)) return true;
  if (!value[key].is_array()) return false;
  for (const auto& item : value[key]) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// A server as `dump` writes it.
bool decode(const json& value, RemoteComfyServer& out) {
  if (!value.is_object()) return false;
  RemoteComfyServer server;
  // The first entry names std::pair so that the braced list has an element type to deduce; the
  // remaining entries are converted to it. These four keys are mandatory, while those read after
  // the loop may be missing.
  for (auto [key, field] : {std::pair{"id", &server.id},
                            {"name", &server.name},
                            {"url", &server.url},
                            {"state", &server.state}}) {
    if (!value.contains(key) || !decode(value[key], *field)) return false;
  }
  if (!optionalText(value, "auth_env", server.authEnv) || !optionalText(value, "error", server.error) ||
      !texts(value, "running", server.running) || !texts(value, "pending", server.pending))
    return false;
  out = std::move(server);
  return true;
}

// A file as `dump` writes it.
bool decode(const json& value, UnregisteredFile& out) {
  if (!value.is_object()) return false;
  UnregisteredFile file;
  for (auto [key, field] : {std::pair{"kind", &file.kind}, {"name", &file.name}, {"path", &file.path}}) {
    if (!value.contains(key) || !decode(value[key], *field)) return false;
  }
  if (value.contains("bytes") && !value["bytes"].is_null()) {
    // Integers and fractions both count as numbers and are read as double, so 2048 arrives as
    // 2048.0. Whole numbers stay exact up to 2 to the power 53.
    if (!value["bytes"].is_number()) return false;
    file.bytes = value["bytes"].get<double>();
  }
  out = std::move(file);
  return true;
}

// An empty value for a decoder to fill.
template <class T>
T blank() {
  return T{};
}
template <>
ModelSettings blank<ModelSettings>() {
  // These values are only a placeholder: the ModelSettings decoder replaces the whole object on
  // success, and the callers drop it on failure. The specialization has to appear before the first
  // use of blank<ModelSettings>, since the language forbids specializing after instantiation.
  return ModelSettings{0, std::nullopt, std::nullopt, 0, 0};
}

// Holds when a decoder for T is visible from this point. It restricts the container templates
// below, so a container of an unreadable type is rejected by overload resolution instead of
// failing inside a template body.
template <class T>
concept Decodable = requires(const json& value, T& out) {
  { decode(value, out) } -> std::same_as<bool>;
};

template <Decodable T>
bool decode(const json& value, std::optional<T>& out) {
  // Null is handled before the inner decoder sees it, so it always means "none" here, even though
  // the plain string and bool decoders refuse it.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  T decoded = blank<T>();
  if (!decode(value, decoded)) return false;
  out = std::move(decoded);
  return true;
}

template <Decodable T>
bool decode(const json& value, std::vector<T>& out) {
  if (!value.is_array()) return false;
  // Elements are collected aside, which makes the list all or nothing: for strings, ["a", 3]
  // returns false and out keeps its previous contents.
  std::vector<T> list;
  for (const auto& item : value) {
    T decoded = blank<T>();
    if (!decode(item, decoded)) return false;
    list.push_back(std::move(decoded));
  }
  out = std::move(list);
  return true;
}

// Works like the list: one unreadable entry rejects the whole map and leaves out as it was. Keys
// are taken as they stand, without a check.
template <Decodable T>
bool decode(const json& value, std::map<std::string, T>& out) {
  if (!value.is_object()) return false;
  std::map<std::string, T> map;
  for (const auto& [key, item] : value.items()) {
    T decoded = blank<T>();
    if (!decode(item, decoded)) return false;
    map.emplace(key, std::move(decoded));
  }
  out = std::move(map);
  return true;
}

// The form `dump` writes: {"files": [...] or null, "message": text or null}.
bool decode(const json& value, store::DailyModel::UnregisteredFiles& out) {
  if (!value.is_object()) return false;
  store::DailyModel::UnregisteredFiles read;
  if (value.contains("files") && !value["files"].is_null()) {
    // Decoded into a plain vector first, so an empty array still sets read.files and stays
    // distinct from null, which leaves it unset.
    std::vector<UnregisteredFile> files;
    if (!decode(value["files"], files)) return false;
    read.files = std::move(files);
  }
  if (!optionalText(value, "message", read.message)) return false;
  out = std::move(read);
  return true;
}

// Repeats the test of Decodable on purpose of position: for standard library types, lookup sees
// only the decoders declared before the concept. Standing here, it also finds the optional, vector
// and map templates, which Decodable precedes.
template <class T>
concept Settable = requires(const json& value, T& out) {
  { decode(value, out) } -> std::same_as<bool>;
};

// The macro in decoded() instantiates this for all published property types. The if constexpr
// discards the decode call for a type without a decoder, so such a property still compiles and can
// be dumped, and setting it fails at run time.
template <class T>
bool decodeProperty(const json& value, T& out) {
  if constexpr (Settable<T>) {
    return decode(value, out);
  } else {
    return false;
  }
}

}  // namespace

nlohmann::json resultJSON(const CommandResult& result) {
  return {{"code", result.code}, {"output", result.output}};
}

// The encode overloads have internal linkage, so callers elsewhere reach them through named
// wrappers like this one and those near the end.
nlohmann::json observationJSON(const CalibrationObservation& observation) { return encode(observation); }

std::optional<store::DailyModel::Property> propertyNamed(const std::string& name) {
// Expands to one comparison per published property, taking only the key and the enumerator from
// the list's five arguments. An unknown name falls through all of them to nullopt.
#define BENCH_PROPERTY_NAMED(key, field, Name, Type, state) \
  if (name == key) return store::DailyModel::Property::field;
  STORE_PUBLISHED_PROPERTIES(BENCH_PROPERTY_NAMED)
#undef BENCH_PROPERTY_NAMED
  return std::nullopt;
}

std::string propertyName(store::DailyModel::Property property) {
  // Uses the enumerator as an index, so Property must start at zero and follow the order of
  // STORE_PUBLISHED_PROPERTIES without gaps. A value past the end makes at() throw
  // std::out_of_range.
  return publishedNames().at(std::size_t(property));
}

const std::vector<std::string>& publishedNames() {
  // Built once on first use and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {
#define BENCH_PUBLISHED_NAME(key, field, Name, Type, state) key,
      STORE_PUBLISHED_PROPERTIES(BENCH_PUBLISHED_NAME)
#undef BENCH_PUBLISHED_NAME
  };
  return names;
}

std::optional<nlohmann::json> property(const store::DailyModel& model, const std::string& name) {
// Two kinds of nothing come out of this: nullopt means the name is not published, while a JSON
// null means the property exists and currently holds no value.
#define BENCH_PROPERTY(key, field, Name, Type, state) \
  if (name == key) return encode(model.field());
  STORE_PUBLISHED_PROPERTIES(BENCH_PROPERTY)
#undef BENCH_PROPERTY
  return std::nullopt;
}

nlohmann::ordered_json dump(const store::DailyModel& model, const std::vector<std::string>& names) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (names.empty()) {
// Goes through text to change from sorted to ordered JSON. Top-level keys keep the published
// order, while nested objects stay alphabetical because they were sorted before. In that text
// nlohmann writes NaN and infinity as null.
#define BENCH_DUMP(key, field, Name, Type, state) \
  out[key] = nlohmann::ordered_json::parse(encode(model.field()).dump());
    STORE_PUBLISHED_PROPERTIES(BENCH_DUMP)
#undef BENCH_DUMP
    return out;
  }
  // Keys follow the order requested, and a repeated name appears once, at its first position. The
  // first unknown name throws, so no partial result is returned.
  for (const auto& name : names) {
    auto value = property(model, name);
    if (!value) throw BenchUsageError("dump: " + name + " is not a published property");
    out[name] = nlohmann::ordered_json::parse(value->dump());
  }
  return out;
}

// Decodes and applies in one step; the trailing call runs the returned function at once.
void set(store::DailyModel& model, const std::string& name, const nlohmann::json& value) {
  decoded(model, name, value)();
}

// Separates reading from applying: bad input throws here, before the model is touched, and the
// returned function does the change when the caller chooses. It holds the model by reference, so
// the model must outlive it. Run it only once, because it moves the decoded value into the setter.
std::function<void()> decoded(store::DailyModel& model, const std::string& name,
                              const nlohmann::json& value) {
// The scratch value begins as a copy of the current property, so no default constructor is needed.
// It sits in a shared_ptr because std::function has to be copyable, and its copies then share one
// value. For a bool property named p, the value 5 is refused and throws "set: p: cannot read 5".
#define BENCH_SET(key, field, Name, Type, state)                                         \
  if (name == key) {                                                                     \
    auto decoded = std::make_shared<Type>(model.field());                                \
    if (!decodeProperty(value, *decoded))                                                \
      throw BenchUsageError("set: " + name + ": cannot read " + value.dump());           \
    return [&model, decoded] { StoreTestAccess(model).set##Name(std::move(*decoded)); }; \
  }
  STORE_PUBLISHED_PROPERTIES(BENCH_SET)
#undef BENCH_SET
  throw BenchUsageError("set: " + name + " is not a published property");
}

nlohmann::json rowJSON(const ModelRow& row) { return encode(row); }
nlohmann::json planJSON(const PlacementPlan& plan) { return encode(plan); }
nlohmann::json settingsJSON(const ModelSettings& settings) { return encode(settings); }
nlohmann::json imageJSON(const ImageStatus& image) { return encode(image); }
nlohmann::json pipJSON(const PipResult& result) { return encode(result); }

// The call argument is put in front of the error text and must not be null: settings(7, "load")
// throws "load: not model settings: 7".
ModelSettings settings(const nlohmann::json& value, const char* call) {
  ModelSettings out = blank<ModelSettings>();
  if (!decode(value, out)) throw BenchUsageError(std::string(call) + ": not model settings: " + value.dump());
  return out;
}

// An empty array gives an empty list, but null is refused, and a single unreadable GPU rejects the
// whole list.
std::vector<GPUDevice> gpus(const nlohmann::json& value, const char* call) {
  std::vector<GPUDevice> out;
  if (!decode(value, out)) throw BenchUsageError(std::string(call) + ": not a list of GPUs: " + value.dump());
  return out;
}

std::optional<NativeRuntimeTarget> target(const nlohmann::json& value, const char* call) {
  if (value.is_null()) return std::nullopt;
  // Calls the record's decoder directly and not the overload above, which returns only false and
  // would lose the error text quoted in the message. Null was already taken as "no target".
  auto decoded = NativeRuntimeTarget::decode(value);
  if (!decoded.ok()) {
    throw BenchUsageError(std::string(call) + ": not a native runtime target (" + decoded.error().text +
                          "): " + value.dump());
  }
  return decoded.value();
}

}  // namespace bench
