/*
 * Turns the bytes of a status answer into one record and derives its phase, title and stop
 * permission. `make` parses first, then lays the service's running operation over the parsed
 * object, and only then fills the fields, so health, load and the formatted sections all tell the
 * same story. Unreadable bytes, a missing health word or a bad loaded configuration end in an
 * error; other odd values merely leave their field empty. Phase, title and `canStop` are worked
 * out from the stored fields at each call, so they follow later changes to them.
 */
#include "status/daily_status.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "placement/keyed_record.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "status/status_reading.h"
#include "unicode/shown_names.h"

namespace {

using nlohmann::json;
using namespace status_reading;

// The rest of such a code varies, so it is matched by prefix and cannot stand in the exact table
// below.
constexpr std::string_view selectedGPUFactsPrefix = "selected GPU facts unavailable: ";

// Problem codes of the runtime tool and the keys of their explanations.
constexpr std::pair<std::string_view, std::string_view> problemKeys[] = {
    {"eGPU not present on PCI (enclosure power, cable or link loss)",
     "eGPU が見えません（ケースの電源、ケーブル、接続の切断）"},
    {"invalid or legacy GPU ownership marker blocks selected-device control",
     "古いか不正な GPU の確保の記録があり、この GPU を操作できません"},
    {"physical GPU identity changed under the live session", "動いている間に GPU が別のものに変わりました"},
    {"owner frozen (fail-closed latch after a GPU/transport failure)",
     "GPU か接続の障害のため、安全のため止めたままにしています"},
    {"GPU markers held by an owner whose broker is unreachable or gone",
     "応答しなくなったプロセスが GPU を確保したままです"},
    {"active session broker unreachable", "動いているセッションが応答しません"},
    {"GPU markers name a different owner than this session (marker conflict)",
     "GPU の確保の記録が別のプロセスを指しています"},
    {"GPU/DEXT generation changed under the live session",
     "動いている間に GPU かドライバ（DEXT）が入れ替わりました"},
    {"API listener not answering", "API が応答しません"},
    {"per-device GPU ownership guard blocks legacy launch",
     "GPU ごとの確保があるため、従来の起動はできません"},
    {"GPU owned by a session not started by pimlax", "zuNOR 以外から起動したセッションが GPU を使っています"},
    {"DEXT not activated or not the expected version/CDHash",
     "ドライバ（DEXT）が有効でないか、想定と違う版です"},
};

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match everywhere and the text would grow without end.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// An array with any element that is not a text holds no problems at all.
std::vector<std::string> problemsOf(const json* value) {
  if (!value || !value->is_array()) return {};
  if (!std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_string(); })) return {};
  std::vector<std::string> out;
  for (const auto& code : *value) out.push_back(DailyStatus::problemText(code.get<std::string>()));
  return out;
}

// A single element that is no object empties the whole list, while an object without a text "node"
// is dropped alone: [{"node":"a"},{}] gives one release, [{"node":"a"},3] gives none.
std::vector<DailyStatus::PendingRelease> releasesOf(const json* value) {
  if (!value || !value->is_array()) return {};
  if (!std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_object(); })) return {};
  std::vector<DailyStatus::PendingRelease> out;
  for (const auto& element : *value) {
    auto node = text(member(element, "node"));
    if (node) out.push_back({std::move(*node), text(member(element, "unconfirmed"))});
  }
  return out;
}

// Only a whole number of at least 1 names a process; true is no pid.
std::optional<std::int64_t> pidOf(const json* value) {
  if (!value) return std::nullopt;
  const auto pid = records::exactInteger(*value);
  if (!pid || *pid < 1) return std::nullopt;
  return pid;
}

StatusError unreadable(std::string_view bytes) { return {records::invalidStatus(bytes)}; }

// The service's operation laid over a tool's status that does not show it yet.
void tellInFlight(json& top, const ServiceOperation& running) {
  const auto health = text(member(top, "health"));
  // Only a health word that contradicts the operation is replaced. A status already "loading"
  // during a serve passes untouched, which keeps the load details the tool itself reports.
  if (running.op == "serve" && health == "stopped") {
    json load = json::object();
    // No stage yet: the run has not told one.
    load["stage"] = "";
    if (running.model) load["model"] = *running.model;
    if (running.elapsed) load["elapsed_s"] = *running.elapsed;
    top["health"] = "loading";
    top["operation"] = "serve";
    top["load"] = std::move(load);
  } else if (running.op == "stop" && (health == "healthy" || health == "degraded")) {
    top["health"] = "stopping";
    top["operation"] = "stop";
  }
}

}  // namespace

std::string_view wireName(DailyPhase phase) {
  switch (phase) {
    case DailyPhase::healthy:
      return "healthy";
    case DailyPhase::loading:
      return "loading";
    case DailyPhase::stopping:
      return "stopping";
    case DailyPhase::stopped:
      return "stopped";
    case DailyPhase::degraded:
      return "degraded";
    case DailyPhase::busy:
      return "busy";
    case DailyPhase::recovery:
      return "recovery";
    case DailyPhase::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks switches can point at a phase added without a name.
  return "unknown";
}

std::string StatusError::description() const {
  // The variant has just two alternatives, so a reason that is no DailyError must be a
  // DecodeError.
  if (const auto* error = std::get_if<DailyError>(&reason)) return error->description();
  return std::get<DecodeError>(reason).text;
}

Decoded<DailyStatus::LoadedConfiguration> DailyStatus::LoadedConfiguration::decode(const json& value,
                                                                                   const std::string& path) {
  keyed::Reader r(value, path, keyed::Rule::strict);
  LoadedConfiguration c;
  r.optional("id", c.id);
  r.required("name", c.name);
  r.required("model", c.model);
  r.required("gpus", c.gpus);
  r.optional("context_tokens", c.context_tokens);
  r.optional("gpu_placement", c.gpu_placement);
  return r.finish(std::move(c));
}

std::optional<ServiceOperation> ServiceOperation::fromDoctor(const json& answer, double wallClock) {
  const json& started = dict(answer, "in_flight");
  auto op = text(member(started, "op"));
  const auto lane = text(member(started, "lane"));
  // A start record without a lane counts as the "llm" lane; only a different lane, or no operation
  // name, gives nothing.
  if (!op || (lane && *lane != "llm")) return std::nullopt;
  std::optional<double> elapsed;
  // A start later than `wallClock`, as after a clock change, reads as 0 rather than negative: at
  // 103 with the clock at 100 gives 0, at 40 gives 60. Without a number there is no elapsed time.
  if (const json* at = member(started, "at"))
    if (const auto seconds = records::number(*at)) elapsed = std::max(0.0, wallClock - *seconds);
  return ServiceOperation{std::move(*op), text(member(started, "model")), elapsed};
}

Expected<DailyStatus, StatusError> DailyStatus::make(std::string_view bytes,
                                                     const std::optional<ServiceOperation>& inFlight) {
  json top = records::parseOutsideJSON(bytes);
  if (top.is_discarded() || !top.is_object()) return unreadable(bytes);
  // Checked before the overlay, which compares this word and only ever swaps it for another text;
  // that is why `*health` below can be read without a further check.
  if (!text(member(top, "health"))) return unreadable(bytes);
  if (inFlight) tellInFlight(top, *inFlight);
  const auto health = text(member(top, "health"));

  DailyStatus s;
  s.health = *health;
  s.model = text(member(top, "model"));

  if (const json* loaded = member(top, "loaded_configuration"); loaded && loaded->is_object()) {
    auto decoded = LoadedConfiguration::decode(*loaded, "loaded_configuration");
    if (!decoded) return StatusError{decoded.error()};
    // `s.model` is optional, so a status that has a loaded configuration but no top-level "model"
    // differs as well and is refused.
    if (s.model != decoded->model)
      return StatusError{DailyError::makeInvalidStatus("loaded configuration model differs")};
    s.loadedConfiguration = std::move(decoded).value();
  }

  const json* rebind = member(top, "selection_rebind_allowed");
  // Keeps a missing key apart from a refusal, since the next field is false for both.
  s.hasSelectionRebindObservation = rebind != nullptr;
  s.selectionRebindAllowed = boolean(rebind).value_or(false);
  s.metalOnly = text(member(top, "execution_mode")) == "metal-only";

  // This reference, like those to owner, vram and limits below, points into `top` or to the shared
  // empty object of `dict`. Changing `top` from here on could leave them dangling.
  const json& metal = dict(top, "metal");
  s.metalState = text(member(metal, "state"));
  s.metalModel = text(member(metal, "model"));
  s.metalAPI = text(member(metal, "api"));

  s.operation = text(member(top, "operation"));
  s.problems = problemsOf(member(top, "problems"));
  s.api = text(member(top, "api"));

  const json& owner = dict(top, "owner");
  s.ownerState = text(member(owner, "state"));
  s.ownerPID = pidOf(member(owner, "pid"));
  s.speculativeMode = text(member(owner, "speculative_mode"));
  s.pending = text(member(owner, "pending"));

  const json* lastUnload = member(top, "last_unload");
  // Any object counts, even an empty one; the title uses this only while stopped.
  s.warmStart = lastUnload && lastUnload->is_object();
  s.lastUnloadModel = text(member(dict(top, "last_unload"), "model"));

  const json* load = member(top, "load");
  if (load) s.load = LoadProgress::make(*load);

  s.egpuPCI = text(member(dict(top, "egpu"), "pci"));
  s.amdLayers = integer(member(dict(top, "placement"), "amd_layers"));

  const json& vram = dict(top, "amd_vram");
  const auto modelBytes = number(member(vram, "model_bytes"));
  s.vramKV = number(member(vram, "kv_bytes"));
  // The sum needs both parts: 3 and 1 give 4, but without "model_bytes" it stays absent instead of
  // showing the KV share as the whole. `vramKV` is kept either way.
  if (modelBytes && s.vramKV) s.vramUsed = *modelBytes + *s.vramKV;
  s.vramTotal = number(member(vram, "total_bytes"));
  s.decodeTPS = number(member(dict(dict(top, "session"), "last"), "decode_tps"));

  s.pendingReleases = releasesOf(member(top, "pending_releases"));

  // An overlaid stop has already turned health into "stopping", so no recommendation is made for a
  // server on its way down.
  if (s.health == "healthy" && (s.ownerState == "ready" || s.ownerState == "busy") && !s.operation) {
    const json& limits = dict(top, "limits");
    s.agentSettings = AgentSettingsRecommendation::make(s.model, integer(member(limits, "context_tokens")),
                                                        integer(member(limits, "max_tokens")));
  }

  // Formats the object with the overlay in it, not the tool's original answer, so the sections
  // match the fields above.
  std::tie(s.sections, s.summary) = format(top);
  s.calibrationReservations = CalibrationReservations::fromStatus(top);
  return s;
}

// Health words are matched exactly, case included; a word not listed here becomes `unknown`, and
// the title then shows it as it came.
DailyPhase DailyStatus::phase() const {
  if (health == "healthy") return DailyPhase::healthy;
  if (health == "loading") return DailyPhase::loading;
  if (health == "stopping") return DailyPhase::stopping;
  if (health == "stopped") return DailyPhase::stopped;
  if (health == "busy") return DailyPhase::busy;
  // The Metal-only service spells the same state in lower case.
  if (health == "RECOVERY REQUIRED" || health == "recovery-required") return DailyPhase::recovery;
  // A degraded server whose owner is still loading counts as loading, so `canStop` is false for
  // it.
  if (health == "degraded") return ownerState == "loading" ? DailyPhase::loading : DailyPhase::degraded;
  return DailyPhase::unknown;
}

std::string DailyStatus::title() const {
  std::string suffix;
  // The top-level model wins. The overlay names its model only inside "load", so the second branch
  // supplies the name when the tool reports none.
  if (model)
    suffix = " \u2014 " + unicode::shownAsHeld(*model);
  else if (load && load->model)
    suffix = " \u2014 " + unicode::shownAsHeld(*load->model);

  switch (phase()) {
    case DailyPhase::healthy:
      return "Ready" + suffix + (ownerState == "busy" ? l10n::L("（推論中）") : std::string());
    case DailyPhase::loading:
      return "Loading\u2026" + suffix + (load ? l10n::L("（%@）", load->label()) : std::string());
    case DailyPhase::stopping:
      return "Stopping\u2026" + suffix;
    case DailyPhase::stopped:
      return warmStart ? l10n::L("Stopped（warm start可）") : std::string("Stopped");
    case DailyPhase::degraded:
      return "Degraded" + suffix;
    case DailyPhase::busy:
      return "GPU in use by another session";
    case DailyPhase::recovery:
      return "RECOVERY REQUIRED";
    case DailyPhase::unknown:
      break;
  }
  return health;
}

bool DailyStatus::canStop() const {
  const DailyPhase p = phase();
  // A "busy" owner cannot be stopped although its phase is healthy, and neither can one with a
  // pending action.
  return (p == DailyPhase::healthy || p == DailyPhase::degraded) && ownerState == "ready" && !pending;
}

std::string DailyStatus::problemText(std::string_view code) {
  // Exact codes come first, then the prefix, and the rest is shown as it came apart from the
  // product name: "pimlax worker lost" becomes "zuNOR worker lost".
  for (const auto& [known, key] : problemKeys)
    if (code == known) return l10n::L(key);
  if (code.starts_with(selectedGPUFactsPrefix))
    return l10n::L("選んだ GPU の情報を読めません：%@", code.substr(selectedGPUFactsPrefix.size()));
  return replacedAll(std::string(code), "pimlax", "zuNOR");
}

std::optional<double> DailyStatus::number(const json* value) {
  if (!value) return std::nullopt;
  // Booleans are taken out before the number reading, the same rule `integer` in status_reading
  // follows.
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  return records::number(*value);
}
