/*
 * Reads a plan's "speculative" object into a SpeculativeCapability and answers whether given
 * settings can use it. Faulty input is not reported: it becomes an empty list, an absent size or a
 * false flag, and supports() then refuses the DFlash2 draft. The Metal fields come from the
 * "metal" block under "devices", or from the top-level object when there is no usable block.
 */
#include "placement/draft_capability.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "placement/model_settings.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"

namespace {

using nlohmann::json;
using records::flagAt;
using records::member;
using records::textAt;

// A list of numbers as integers; one entry of another kind (a number too
// large to be an integer included) empties the whole list.
std::vector<std::int64_t> truncatedIntegersAt(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_array()) return {};
  std::vector<std::int64_t> out;
  for (const auto& entry : *value) {
    const auto n = records::truncatedInteger(entry);
    if (!n) return {};
    out.push_back(*n);
  }
  return out;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

SpeculativeCapability SpeculativeCapability::make(const json& given) {
  static const json empty = json::object();
  const json& object = given.is_object() ? given : empty;

  const json* devices = member(object, "devices");
  // One entry that is not an object discards the whole "devices" object: with "amd" set to 3, a
  // sound "metal" block is passed over too and the top-level keys are read.
  const bool blocks =
      devices && devices->is_object() &&
      std::all_of(devices->begin(), devices->end(), [](const json& v) { return v.is_object(); });
  const json* metalBlock = blocks ? member(*devices, "metal") : nullptr;
  const json& metal = metalBlock ? *metalBlock : object;

  SpeculativeCapability c;
  c.amdReason = l10n::L("AMD draft の通常ロード経路は未検証です");
  if (blocks) {
    if (const json* amd = member(*devices, "amd"))
      if (auto text = textAt(*amd, "reason")) c.amdReason = std::move(*text);
  }
  c.automaticReason =
      textAt(object, "automatic_reason")
          .value_or(l10n::L("自動では Metal を使用します。AMD の通常ロード経路は検証待ちです"));
  c.glmMtp = flagAt(object, "glm_mtp").value_or(false);
  // "ready" wins over "available" when it is given: false beside a true "available" gives false.
  c.available = flagAt(metal, "ready").value_or(flagAt(metal, "available").value_or(false));
  c.reason = textAt(metal, "reason");
  c.contexts = truncatedIntegersAt(metal, "contexts");
  c.amdLayers = truncatedIntegersAt(metal, "amd_layers");
  if (const json* v = member(metal, "metal_extra_bytes")) c.metalExtraBytes = records::number(*v);
  if (const json* v = member(metal, "metal_budget_bytes")) c.metalBudgetBytes = records::number(*v);
  return c;
}

// MTP asks only for the model's flag, no Metal setting and no HTTP profile; the draft device,
// Context and layers are not consulted. Every other mode, off included, is held to the DFlash2
// conditions.
bool SpeculativeCapability::supports(const ModelSettings& settings) const {
  if (settings.speculativeMode == SpeculativeMode::glmMtp)
    return glmMtp && !settings.metal && settings.httpProfileJSON.empty();
  // Context and layer count must each be listed exactly. The sizes are checked for presence before
  // they are dereferenced, and the extra may equal the budget: 4 of 4 passes, 5 of 4 does not.
  return settings.draftDevice != DraftDevice::amd && available && !settings.metal &&
         settings.httpProfileJSON.empty() && contains(contexts, settings.contextTokens) &&
         contains(amdLayers, settings.amdLayers) && metalExtraBytes && metalBudgetBytes &&
         *metalExtraBytes > 0 && *metalExtraBytes <= *metalBudgetBytes;
}
