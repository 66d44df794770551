#include "catalog/model_engines.h"

#include <nlohmann/json.hpp>

#include "catalog/json_fields.h"

using nlohmann::json;

std::map<std::string, ModelEngines> ModelEngines::parse(const json& result) {
  std::map<std::string, ModelEngines> out;
  const json* models = catalog::member(result, "models");
  if (!models || !catalog::isArrayOfObjects(*models)) return out;
  for (const auto& entry : *models) {
    auto id = catalog::text(entry, "id");
    if (!id) continue;
    out[*id] = {catalog::texts(entry, "engines").value_or(std::vector<std::string>{"llama"}),
                catalog::text(entry, "engine").value_or("auto")};
  }
  return out;
}
