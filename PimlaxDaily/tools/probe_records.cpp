/*
 * Turns settings into one JSON object, keyed by the names that settingsFields supplies.
 */
#include "tools/probe_records.h"

#include "placement/model_settings_fields.h"

namespace probe {

json settingsJson(const ModelSettings& s) {
  json out = json::object();
  for (auto& [name, value] : settingsFields(s)) out[name] = std::move(value);
  return out;
}

}  // namespace probe
