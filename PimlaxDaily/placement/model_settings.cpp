/*
 * Reads a model's settings from JSON and turns them into the argument list of the `settings`
 * command. make() checks the object and fills in defaults, while fault() walks the same checks to
 * name the first that fails, so a rule changed in one must change in the other. The edited flags
 * carry the difference between a placement that was never given and one that was cleared, which
 * arguments() sends as "{}".
 */
#include "placement/model_settings.h"

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/model_http_profile.h"
#include "records/texts.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace {

using nlohmann::json;
using records::member;

// Must match the member's initial value in the header, which applies to settings built without
// make().
constexpr std::int64_t defaultContextTokens = 32768;

// Every number of the settings object is read through its integer value, and
// a Boolean counts as 0 or 1.
std::optional<std::int64_t> integerOf(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return records::saturatedInteger(value);
}

// A missing key and a value with no integer reading both give none, so a caller using value_or()
// treats them alike.
std::optional<std::int64_t> settingsIntegerAt(const json& object, const char* key) {
  const json* value = member(object, key);
  return value ? integerOf(*value) : std::nullopt;
}

// A placement under `key`: absent for null, none (reject) for anything that
// is not an object decoding as a request.
bool readPlacement(const json& object, const char* key, std::optional<GPUPlacementRequest>& out) {
  // A missing key or null succeeds and leaves `out` untouched; `out` is written only after a
  // successful decode.
  const json* value = member(object, key);
  if (!value || value->is_null()) return true;
  if (!value->is_object()) return false;
  auto decoded = GPUPlacementRequest::decode(*value, key);
  if (!decoded) return false;
  out = std::move(decoded).value();
  return true;
}

std::string summaryOf(const json& binding) {
  static constexpr const char* keys[] = {"model_sha256", "llama_source_sha256", "pimlax_client_sha256",
                                         "pimlax_core_sha256"};
  std::string parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const json* value = member(binding, keys[i]);
    // A hash that is missing or not text shows the placeholder instead of failing the whole
    // summary.
    parts[i] = unicode::firstCharacters(
        value && value->is_string() ? value->get<std::string>() : l10n::L("未記録"), 12);
  }
  return l10n::L("モデル %@ · llama（PR/patch込み） %@ · zuNOR %@ / core %@", parts[0], parts[1], parts[2],
                 parts[3]);
}

}  // namespace

// Sets the power member directly, so powerWSet keeps its initial true until make() overwrites it.
// The summary starts as a hint and is replaced when the object carries a binding.
ModelSettings::ModelSettings(std::int64_t layers, std::optional<std::int64_t> layersMin,
                             std::optional<std::int64_t> layersMax, std::int64_t maxTokens,
                             std::int64_t watts)
    : amdLayers(layers),
      amdLayersMin(layersMin),
      amdLayersMax(layersMax),
      defaultMaxTokens(maxTokens),
      powerW_(watts),
      httpProfileVersionSummary(l10n::L("登録／保存時にモデル・llama・zuNORの組み合わせを記録します。")) {}

std::optional<std::string> ModelSettings::fault(const json& object) {
  if (!object.is_object()) return std::string("settings: not an object");
  // The replace handler matters because dump() otherwise throws on text that is not valid UTF-8,
  // and this text goes into an error message.
  const auto shown = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  const json* maxTokens = member(object, "default_max_tokens");
  if (!maxTokens) return std::string("default_max_tokens: missing");
  if (!integerOf(*maxTokens)) return "default_max_tokens: not an integer (" + shown(*maxTokens) + ")";
  if (const json* power = member(object, "power_w"); power && !power->is_null() && !integerOf(*power))
    return "power_w: not an integer (" + shown(*power) + ")";
  // Only an unknown word is a fault. A value that is not text is passed over, as in make(), and
  // the default stays.
  if (const json* mode = member(object, "speculative_mode");
      mode && mode->is_string() && !speculativeModeNamed(mode->get<std::string>()))
    return "speculative_mode: unknown (" + shown(*mode) + ")";
  if (const json* device = member(object, "draft_device");
      device && device->is_string() && !draftDeviceNamed(device->get<std::string>()))
    return "draft_device: unknown (" + shown(*device) + ")";
  for (const char* key : {"gpu_placement", "context_placement"}) {
    const json* value = member(object, key);
    if (!value || value->is_null()) continue;
    if (!value->is_object()) return std::string(key) + ": not an object";
    auto decoded = GPUPlacementRequest::decode(*value, key);
    if (!decoded) return decoded.error().text;
  }
  // Catches a rejection by make() that no check above has named, so fault() never accepts what
  // make() refuses.
  if (!make(object)) return std::string("not readable");
  return std::nullopt;
}

std::optional<ModelSettings> ModelSettings::make(const json& object) {
  if (!object.is_object()) return std::nullopt;
  // Unlike the token limit below, a missing or unreadable layer count is not a reason to reject;
  // it becomes 0.
  const std::int64_t layers = settingsIntegerAt(object, "amd_layers").value_or(0);
  const auto maxTokens = settingsIntegerAt(object, "default_max_tokens");
  if (!maxTokens) return std::nullopt;

  std::int64_t watts = 0;
  bool wattsSet = false;
  // Null means no limit was set, the same as a missing key, while a present value without an
  // integer reading rejects the object.
  if (const json* power = member(object, "power_w"); power && !power->is_null()) {
    const auto value = integerOf(*power);
    if (!value) return std::nullopt;
    watts = *value;
    wattsSet = true;
  }

  ModelSettings s(layers, settingsIntegerAt(object, "amd_layers_min"),
                  settingsIntegerAt(object, "amd_layers_max"), *maxTokens, watts);
  // The constructor leaves this flag true. Without this line an object with no power value would
  // make arguments() send "--power 0".
  s.powerWSet = wattsSet;

  if (const json* mode = member(object, "speculative_mode"); mode && mode->is_string()) {
    const auto named = speculativeModeNamed(mode->get<std::string>());
    if (!named) return std::nullopt;
    s.speculativeMode = *named;
  }
  if (const json* device = member(object, "draft_device"); device && device->is_string()) {
    const auto named = draftDeviceNamed(device->get<std::string>());
    if (!named) return std::nullopt;
    s.draftDevice = *named;
  }

  if (!readPlacement(object, "gpu_placement", s.gpuPlacement)) return std::nullopt;
  // The key's presence alone sets the mark, so a null placement is later sent as "{}". No such
  // mark is set for "gpu_placement" here.
  s.contextPlacementEdited = member(object, "context_placement") != nullptr;
  if (!readPlacement(object, "context_placement", s.contextPlacement)) return std::nullopt;

  s.contextTokens = settingsIntegerAt(object, "context_tokens").value_or(defaultContextTokens);

  if (const json* level = member(object, "metal_level"); level && level->is_string()) {
    s.metalLevel = level->get<std::string>();
    s.metalLevelSet = true;
  }
  if (const json* levels = member(object, "metal_levels"); levels && levels->is_array()) {
    std::vector<std::string> list;
    // One entry that is not text discards the whole list and keeps the default {"high"}; an empty
    // array is accepted and leaves the list empty.
    bool allText = true;
    for (const auto& entry : *levels) {
      if (!entry.is_string()) {
        allText = false;
        break;
      }
      list.push_back(entry.get<std::string>());
    }
    if (allText) s.metalLevels = std::move(list);
  }

  const json* profile = member(object, "http_profile");
  if (profile) s.httpProfileJSON = ModelHTTPProfile::formatted(*profile);

  if (const json* matches = member(object, "http_profile_binding_matches"); matches && matches->is_boolean())
    s.httpProfileBindingMatches = matches->get<bool>();

  if (const json* binding = member(object, "http_profile_binding"); binding && binding->is_object()) {
    s.httpProfileVersionSummary = summaryOf(*binding);
    const json* target = member(object, "http_profile_target");
    // The comparison is with an optional: an unset match is not equal to false, so changes are
    // listed only after an explicit false. The match must therefore be read before this block.
    if (s.httpProfileBindingMatches == false && target && target->is_object())
      s.httpProfileChanges = ModelHTTPProfile::changes(*binding, *target);
  }
  return s;
}

std::vector<std::string> ModelSettings::arguments(std::string_view model, bool split) const {
  // Gathered first because both the Metal and the general command line append them.
  std::vector<std::string> placements;
  if (contextPlacement) {
    // A placement without devices goes out as "{}", the same text as a cleared one.
    placements.insert(
        placements.end(),
        {"--context-placement", contextPlacement->devices.empty() ? "{}" : contextPlacement->json()});
  } else if (contextPlacementEdited) {
    placements.insert(placements.end(), {"--context-placement", "{}"});
  }
  if (gpuPlacement) {
    placements.insert(placements.end(), {"--gpu-placement", gpuPlacement->json()});
  } else if (gpuPlacementEdited) {
    placements.insert(placements.end(), {"--gpu-placement", "{}"});
  }

  std::vector<std::string> out{"settings", std::string(model)};
  const auto add = [&out](std::string option, std::string value) {
    out.push_back(std::move(option));
    out.push_back(std::move(value));
  };
  // The Mac GPU's command line ends here, leaving out layers, power, draft device, speculative
  // mode and Metal level.
  if (metal) {
    add("--max-tokens", records::decimal(defaultMaxTokens));
    add("--context-tokens", records::decimal(contextTokens));
    if (!httpProfileJSON.empty()) add("--http-profile", httpProfileJSON);
    out.insert(out.end(), placements.begin(), placements.end());
    return out;
  }

  // A GPU placement takes the place of the classic split, so the two are not sent together. Absent
  // limits go out as 0.
  if (split && !gpuPlacement) {
    add("--amd-layers", records::decimal(amdLayers));
    add("--amd-layers-min", records::decimal(amdLayersMin.value_or(0)));
    add("--amd-layers-max", records::decimal(amdLayersMax.value_or(0)));
  }
  add("--max-tokens", records::decimal(defaultMaxTokens));
  // A limit that was never set is left out, not sent as 0.
  if (powerWSet) add("--power", records::decimal(powerW_));
  add("--context-tokens", records::decimal(contextTokens));
  add("--draft-device", std::string(wireName(draftDevice)));
  add("--speculative-mode", std::string(wireName(speculativeMode)));
  if (!httpProfileJSON.empty()) add("--http-profile", httpProfileJSON);
  out.insert(out.end(), placements.begin(), placements.end());
  // Left out only when there is at most one level to choose from and the level is "high".
  if (metalLevels.size() > 1 || metalLevel != "high") add("--metal-level", metalLevel);
  return out;
}
