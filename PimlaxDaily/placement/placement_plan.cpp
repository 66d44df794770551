/*
 * Turns the plan reader's JSON bytes into a PlacementPlan and words some of its figures for
 * display. decode first checks what a plan cannot do without: the split flag, the model, usable
 * settings and, for a split plan, a positive layer count. The context policy, GPU inventory and
 * native targets have decoders of their own, whose errors end the read. The remaining fields go
 * through lenient helpers that fall back to a default, an empty list or none. Last, the Metal flag
 * and version text are written into the settings.
 */
#include "placement/placement_plan.h"

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "placement/keyed_record.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace {

using nlohmann::json;
using records::flagAt;
using records::member;
using records::numberAt;
using records::textAt;

// The plan reads numbers through their integer value, held at the limits.
std::optional<std::int64_t> planIntegerAt(const json& object, const char* key) {
  const json* value = member(object, key);
  return value ? records::saturatedInteger(*value) : std::nullopt;
}

// A list of numbers; any other entry (or value) gives an empty list.
std::vector<std::int64_t> integersAt(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_array()) return {};
  std::vector<std::int64_t> out;
  for (const auto& entry : *value) {
    const auto n = records::saturatedInteger(entry);
    // All or nothing: one bad entry between 8 and 12 gives an empty list, not {8, 12}, so the
    // fitting list is never silently shortened.
    if (!n) return {};
    out.push_back(*n);
  }
  return out;
}

// Only amd_layers decides whether an entry counts. A missing fits flag reads as false and missing
// byte figures as 0.
std::optional<PlacementPlan::Placement> placementOf(const json& entry) {
  const auto layers = planIntegerAt(entry, "amd_layers");
  if (!layers) return std::nullopt;
  PlacementPlan::Placement p;
  p.amdLayers = *layers;
  p.fits = flagAt(entry, "fits").value_or(false);
  p.amdBytes = numberAt(entry, "amd_bytes").value_or(0);
  p.amdBudget = numberAt(entry, "amd_budget").value_or(0);
  p.metalBytes = numberAt(entry, "metal_bytes").value_or(0);
  p.metalBudget = numberAt(entry, "metal_budget").value_or(0);
  return p;
}

std::optional<PlacementPlan::ContextOption> contextOf(const json& entry) {
  const auto tokens = planIntegerAt(entry, "tokens");
  if (!tokens) return std::nullopt;
  PlacementPlan::ContextOption o;
  o.tokens = *tokens;
  o.fits = flagAt(entry, "fits").value_or(false);
  o.amdBytes = numberAt(entry, "amd_bytes").value_or(0);
  o.metalBytes = numberAt(entry, "metal_bytes").value_or(0);
  // These four figures stay optional, so that memorySummary can tell an unknown figure from a real
  // 0.
  o.weightBytes = numberAt(entry, "weight_bytes");
  o.kvBytes = numberAt(entry, "kv_bytes");
  o.reserveBytes = numberAt(entry, "work_reserve_bytes");
  o.remainingBytes = numberAt(entry, "remaining_bytes");
  // Any other basis, or none, counts as not measured, and memorySummary then words the reserve as
  // a conservative value.
  o.reserveMeasured = textAt(entry, "reserve_basis") == "measured";
  o.reserveReason = textAt(entry, "reserve_reason");
  o.metalFitAMDLayers = planIntegerAt(entry, "metal_fit_amd_layers");
  return o;
}

// Entries that read refuses are skipped and the rest keep their order: three placements, one
// without amd_layers, give two. This differs from integersAt, which drops the whole list.
template <class T, class Read>
std::vector<T> entriesAt(const json& object, const char* key, Read read) {
  const json* value = member(object, key);
  if (!value || !value->is_array()) return {};
  std::vector<T> out;
  for (const auto& entry : *value)
    if (auto decoded = read(entry)) out.push_back(std::move(*decoded));
  return out;
}

// Absent or null limits give none with invalid false. Limits that are present but unusable, such
// as a prompt of 4096 with a maximum of 0, give none with invalid true, and accepts then refuses
// all settings.
std::optional<PlacementPlan::Limits> limitsOf(const json& object, bool& invalid) {
  invalid = false;
  const json* value = member(object, "limits");
  if (!value || value->is_null()) return std::nullopt;
  const auto prompt = planIntegerAt(*value, "prompt_tokens");
  const auto most = planIntegerAt(*value, "max_tokens");
  if (!prompt || !most || *prompt < 1 || *most < 1) {
    invalid = true;
    return std::nullopt;
  }
  return PlacementPlan::Limits{*prompt, *most};
}

std::optional<PlacementPlan::Placement> fullFitOf(const json& object) {
  // Two layouts are read. With a "whole" object each figure comes from it, or from the top level
  // when missing there; without one, top-level amd_bytes alone shows that a full fit is known.
  if (const json* whole = member(object, "whole"); whole && whole->is_object()) {
    PlacementPlan::Placement p;
    // A missing flag means fitting here, unlike in placements and contexts, where it means not
    // fitting.
    p.fits = flagAt(*whole, "fits").value_or(true);
    // A figure of another type counts as missing here too.
    const auto figure = [&](const char* key) {
      return numberAt(*whole, key).value_or(numberAt(object, key).value_or(0));
    };
    p.amdBytes = figure("amd_bytes");
    p.amdBudget = figure("amd_budget");
    return p;
  }
  const auto bytes = numberAt(object, "amd_bytes");
  if (!bytes) return std::nullopt;
  PlacementPlan::Placement p;
  p.fits = true;
  p.amdBytes = *bytes;
  p.amdBudget = numberAt(object, "amd_budget").value_or(0);
  return p;
}

// Backend "hip", devices A and B and build "X" give "hip · A, B · macOS X". Unnamed devices are
// skipped, and a placeholder stands in when no name is left.
std::string executionSummaryOf(const json& target) {
  std::string names;
  if (const json* devices = member(target, "devices"); devices && devices->is_array()) {
    for (const auto& device : *devices) {
      const auto name = textAt(device, "name");
      if (!name) continue;
      if (!names.empty()) names += ", ";
      names += *name;
    }
  }
  if (names.empty()) names = l10n::L("GPU 未確認");
  return textAt(target, "backend").value_or(l10n::L("未確認")) + " · " + names + " · macOS " +
         textAt(target, "os_build").value_or(l10n::L("未確認"));
}

std::string metalVersionSummary(const json& binding) {
  const auto part = [&](const char* key) {
    // The cut applies after the fallback, so a translated placeholder longer than 12 characters is
    // shortened too.
    return unicode::firstCharacters(textAt(binding, key).value_or(l10n::L("未記録")), 12);
  };
  return l10n::L("モデル %@ · mmproj %@ · llama-server %@", part("model_sha256"), part("mmproj_sha256"),
                 part("pimlax_client_sha256"));
}

}  // namespace

std::string PlanError::description() const {
  if (const auto* daily = std::get_if<DailyError>(&cause)) return daily->description();
  // The variant has two alternatives, so a cause that is not a DailyError is a DecodeError.
  return std::get<DecodeError>(cause).text;
}

::Expected<PlacementPlan, PlanError> PlacementPlan::decode(std::string_view bytes) {
  const auto unreadable = [&] { return PlanError{records::invalidStatus(bytes)}; };
  const json top = records::parseOutsideJSON(bytes);
  if (!top.is_object()) return unreadable();
  const auto split = flagAt(top, "split");
  auto model = textAt(top, "model");
  if (!split || !model) return unreadable();

  const json* settingsValue = member(top, "settings");
  // Static because settingsObject and the speculative fallback bind to it by reference. Missing or
  // non-object settings are read as an empty object, leaving ModelSettings::make to decide whether
  // that is enough.
  static const json emptyObject = json::object();
  const json& settingsObject = settingsValue && settingsValue->is_object() ? *settingsValue : emptyObject;
  auto settings = ModelSettings::make(settingsObject);
  // The model's saved settings are the usual culprit: named, so the page can say what to fix.
  if (!settings)
    return PlanError{DecodeError{"settings." + ModelSettings::fault(settingsObject).value_or("?")}};

  const auto layers = planIntegerAt(top, "layers");
  // Only a split plan needs a layer count; otherwise a missing one becomes 0 below.
  if (*split && (!layers || *layers < 1)) return unreadable();

  PlacementPlan plan;
  plan.model = std::move(*model);
  plan.split = *split;
  plan.settings = std::move(*settings);

  if (const json* policy = member(top, "context_policy")) {
    auto decoded = GPUContextPolicy::decode(*policy, "context_policy");
    if (!decoded) return PlanError{decoded.error()};
    // A policy can decode and still be unusable: it must give a Context when asked with no value,
    // or the whole plan is refused.
    if (!decoded->context(std::nullopt))
      return PlanError{DailyError::makeInvalidStatus("Invalid GPU Context policy")};
    plan.contextPolicy = std::move(decoded).value();
  }

  // An inventory of another JSON type leaves the field unset instead of failing the plan; one of
  // the right type that does not decode does fail it.
  if (const json* inventory = member(top, "gpu_inventory");
      inventory && (inventory->is_object() || inventory->is_array())) {
    auto decoded = GPUInventory::decode(*inventory, "gpu_inventory");
    if (!decoded) return PlanError{decoded.error()};
    plan.gpuInventory = std::move(decoded).value();
  }

  if (const json* targets = member(top, "native_runtime_targets")) {
    auto decoded = keyed::decodeList<NativeRuntimeTarget>(*targets, "native_runtime_targets");
    // An error here refuses the whole plan, whereas bad placements and contexts are just skipped.
    if (!decoded) return PlanError{decoded.error()};
    plan.nativeRuntimeTargets = std::move(decoded).value();
  }

  plan.configurationOnly = flagAt(top, "configuration_only").value_or(false);
  plan.loadBlocker = textAt(top, "load_blocker");
  if (const json* host = member(top, "host_bytes")) {
    // Without a total there is no host figure at all; a missing model or OS part only reads as 0.
    if (const auto total = numberAt(*host, "total"))
      plan.hostBytes =
          HostBytes{*total, numberAt(*host, "model").value_or(0), numberAt(*host, "os").value_or(0)};
  }
  plan.limits = limitsOf(top, plan.limitsInvalid);
  if (const json* expected = member(top, "expected")) {
    const auto tps = numberAt(*expected, "decode_tps");
    const auto ttft = numberAt(*expected, "ttft_s");
    // Both speeds are needed, so a plan never shows one measured value beside a default 0.
    if (tps && ttft) plan.expected = Expected{*tps, *ttft, textAt(*expected, "source").value_or("")};
  }
  // An empty optional does not equal 1, so a plan without the schema gives false.
  plan.usesCommonAPI = planIntegerAt(top, "common_api_schema") == 1;
  plan.layers = layers.value_or(0);
  plan.validated = integersAt(top, "validated");
  plan.placements = entriesAt<Placement>(top, "placements", placementOf);
  plan.metal = textAt(top, "backend") == "metal";
  plan.api = textAt(top, "api");
  plan.mmproj = textAt(top, "mmproj");
  const json* speculative = member(top, "speculative");
  plan.speculative = SpeculativeCapability::make(speculative ? *speculative : emptyObject);
  if (const json* target = member(top, "execution_target"); target && target->is_object())
    plan.executionSummary = executionSummaryOf(*target);
  plan.registered = flagAt(top, "registered").value_or(true);
  plan.splitError = textAt(top, "split_error");
  plan.contextLimit = planIntegerAt(top, "context_limit").value_or(32768);
  plan.contexts = entriesAt<ContextOption>(top, "contexts", contextOf);
  // A split plan leaves this unset, which accepts and choosingContext treat as no known full fit.
  if (!plan.split) plan.fullFit = fullFitOf(top);
  plan.fitting = integersAt(top, "fitting");

  // The plan's backend decides this flag, so it has to follow the assignment of both plan.metal
  // and plan.settings.
  plan.settings.metal = plan.metal;
  if (plan.metal) {
    // Read from the original JSON object, which stays valid because top lives until the function
    // returns.
    if (const json* binding = member(settingsObject, "http_profile_binding"); binding && binding->is_object())
      plan.settings.httpProfileVersionSummary = metalVersionSummary(*binding);
  }
  return plan;
}

std::string PlacementPlan::gib(double bytes) { return records::gib(bytes); }

std::optional<std::string> PlacementPlan::memorySummary(const ContextOption& option) {
  // One unknown figure suppresses the whole line, so no partial sum is shown.
  if (!option.weightBytes || !option.kvBytes || !option.reserveBytes || !option.remainingBytes)
    return std::nullopt;
  const std::string basis =
      option.reserveMeasured
          ? l10n::L("実測")
          : l10n::L("保守値・未測定：%@", option.reserveReason.value_or(l10n::L("理由不明")));
  return l10n::L("モデル %@・KV %@・作業予約 %@（%@）・残り %@", gib(*option.weightBytes),
                 gib(*option.kvBytes), gib(*option.reserveBytes), basis, gib(*option.remainingBytes));
}
