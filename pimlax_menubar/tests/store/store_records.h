#pragma once
// Records the store tests set through the store's setters.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/model_row.h"
#include "configs/config_store.h"

// A configuration store of these saved configurations and defaults.
inline ConfigStore storeOf(const std::vector<Configuration>& list,
                           std::map<std::string, std::string> defaults = {}) {
  ConfigStore store;
  for (const auto& c : list) store.configurations.emplace(c.name, c);
  store.defaults = std::move(defaults);
  return store;
}

// The row of a model file outside the catalogue.
inline ModelRow fileRow(const std::string& path, std::optional<std::string> name) {
  ModelRow row;
  row.id = "file:" + path;
  row.path = path;
  row.name = std::move(name);
  return row;
}
