#include "configs/config_store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "configs/settings_objects.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "unicode/normalization.h"

namespace {

using nlohmann::json;
using records::member;
using records::textAt;

// Elements lacking a text are dropped; a list that is not all objects is
// no list at all.
std::vector<ConfigGPU> gpusOf(const json& entry) {
  const json* list = member(entry, "gpus");
  if (!list || !list->is_array()) return {};
  if (!std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_object(); })) return {};
  std::vector<ConfigGPU> gpus;
  for (const auto& element : *list) {
    auto id = textAt(element, "device_id");
    auto backend = textAt(element, "backend");
    auto name = textAt(element, "name");
    if (id && backend && name) gpus.push_back({std::move(*id), std::move(*backend), std::move(*name)});
  }
  return gpus;
}

std::optional<Configuration> entryOf(const std::string& name, const json& entry) {
  auto model = textAt(entry, "model");
  if (!model) return std::nullopt;
  std::vector<ConfigGPU> gpus = gpusOf(entry);
  const json* settingsValue = member(entry, "settings");
  const json settings = settingsValue && settingsValue->is_object() ? *settingsValue : json::object();

  if (textAt(entry, "kind") == "comfyui") {
    const auto engine = comfyEngineNamed(*model);
    if (!engine) return std::nullopt;
    const json* autostart = member(entry, "i2p_autostart");
    ComfySettings comfy(*engine, textAt(settings, "checkpoint"), textAt(settings, "vae"),
                        textAt(settings, "speed").value_or("quality"),
                        autostart && autostart->is_boolean() && autostart->get<bool>());
    return Configuration(name, std::move(*model), Configuration::Kind::comfyui, placeholder(),
                         std::move(gpus), std::move(comfy), textAt(entry, "id"));
  }

  auto read = ModelSettings::make(settings);
  if (!read) return std::nullopt;
  // A saved configuration always sends its GPU placement, even an empty one.
  read->gpuPlacementEdited = true;
  return Configuration(name, std::move(*model), Configuration::Kind::llm, std::move(*read), std::move(gpus),
                       std::nullopt, textAt(entry, "id"));
}

std::map<std::string, std::string> defaultsOf(const json& document) {
  const json* value = member(document, "defaults");
  if (!value || !value->is_object()) return {};
  std::map<std::string, std::string> defaults;
  for (const auto& [model, name] : value->items()) {
    if (!name.is_string()) return {};
    defaults.emplace(model, name.get<std::string>());
  }
  return defaults;
}

}  // namespace

std::optional<ConfigStore> ConfigStore::make(std::string_view text) {
  const json document = records::parseOutsideJSON(text);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const json* schema = member(document, "schema");
  if (!schema || records::number(*schema) != 1.0) return std::nullopt;
  const json* entries = member(document, "configurations");
  if (!entries || !entries->is_object()) return std::nullopt;
  for (const auto& entry : *entries)
    if (!entry.is_object()) return std::nullopt;

  ConfigStore store;
  for (const auto& [name, entry] : entries->items())
    if (auto configuration = entryOf(name, entry))
      store.configurations.emplace(name, std::move(*configuration));
  store.defaults = defaultsOf(document);
  return store;
}

std::vector<Configuration> ConfigStore::of(std::string_view model) const {
  std::vector<std::pair<std::string, const Configuration*>> keyed;
  for (const auto& [name, configuration] : configurations)
    if (configuration.model == model) keyed.emplace_back(unicode::nfc(name), &configuration);
  // Byte order of UTF-8 is scalar-value order, a prefix first.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Configuration> out;
  out.reserve(keyed.size());
  for (const auto& [key, configuration] : keyed) out.push_back(*configuration);
  return out;
}

std::string ConfigStore::freeName(const std::string& base, const std::set<std::string>& taken) const {
  const auto inUse = [&](const std::string& name) { return configurations.count(name) || taken.count(name); };
  if (!inUse(base)) return base;
  for (std::int64_t n = 2;; ++n) {
    std::string candidate = base + " " + records::decimal(n);
    if (!inUse(candidate)) return candidate;
  }
}
