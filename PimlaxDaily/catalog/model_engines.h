#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The engine choice of one model, from the service's "models.list" result.
struct ModelEngines {
  std::vector<std::string> available;  // engines the model can run on
  std::string saved;                   // the stored engine, "auto" when none

  // Model id to its engines. "models" that is not an array of objects only
  // counts as empty; an entry without a text id is skipped; a later entry
  // with the same id replaces an earlier one.
  static std::map<std::string, ModelEngines> parse(const nlohmann::json& result);

  friend bool operator==(const ModelEngines&, const ModelEngines&) = default;
};
