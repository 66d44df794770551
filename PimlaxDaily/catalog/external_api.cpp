/*
 * Reads the runtime's endpoint list from JSON text, and builds model ids that carry the endpoint's
 * name in front.
 */
#include "catalog/external_api.h"

#include <nlohmann/json.hpp>

#include "catalog/record_hash.h"
#include "records/json_fields.h"
#include "records/outside_json.h"

using nlohmann::json;

std::vector<ExternalAPI> ExternalAPI::parse(std::string_view output) {
  const json list = records::parseOutsideJSON(output);
  if (!records::isArrayOfObjects(list)) return {};
  std::vector<ExternalAPI> out;
  for (const auto& entry : list) {
    auto name = records::textAt(entry, "name");
    auto address = records::textAt(entry, "address");
    if (!name || !address) continue;
    // An unusable "models" does not drop the endpoint; it stays with zero models.
    out.push_back({std::move(*name), std::move(*address),
                   records::textsAt(entry, "models").value_or(std::vector<std::string>{})});
  }
  return out;
}

std::vector<std::string> ExternalAPI::modelIDs() const {
  std::vector<std::string> out;
  out.reserve(models.size());
  // An endpoint "box" with the models "a" and "b" gives "box/a" and "box/b".
  for (const auto& model : models) out.push_back(name + "/" + model);
  return out;
}

std::size_t std::hash<ExternalAPI>::operator()(const ExternalAPI& api) const noexcept {
  return catalog::hashOf(api.name, api.address, api.models);
}
