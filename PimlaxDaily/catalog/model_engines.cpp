/*
 * Turns a parsed JSON result into a lookup from model id to its engine choice.
 */
#include "catalog/model_engines.h"

#include <nlohmann/json.hpp>

#include "records/json_fields.h"

using nlohmann::json;

std::map<std::string, ModelEngines> ModelEngines::parse(const json& result) {
  std::map<std::string, ModelEngines> out;
  const json* models = records::member(result, "models");
  if (!models || !records::isArrayOfObjects(*models)) return out;
  for (const auto& entry : *models) {
    auto id = records::textAt(entry, "id");
    if (!id) continue;
    // Indexing overwrites an earlier entry, which emplace would keep. Without a readable "engines"
    // list the model gets "llama" alone.
    out[*id] = {records::textsAt(entry, "engines").value_or(std::vector<std::string>{"llama"}),
                records::textAt(entry, "engine").value_or("auto")};
  }
  return out;
}
