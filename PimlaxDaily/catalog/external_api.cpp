#include "catalog/external_api.h"

#include <nlohmann/json.hpp>

#include "catalog/json_fields.h"
#include "catalog/record_hash.h"

using nlohmann::json;

std::vector<ExternalAPI> ExternalAPI::parse(std::string_view output) {
  const json list = json::parse(output, nullptr, false);
  if (!catalog::isArrayOfObjects(list)) return {};
  std::vector<ExternalAPI> out;
  for (const auto& entry : list) {
    auto name = catalog::text(entry, "name");
    auto address = catalog::text(entry, "address");
    if (!name || !address) continue;
    out.push_back({std::move(*name), std::move(*address),
                   catalog::texts(entry, "models").value_or(std::vector<std::string>{})});
  }
  return out;
}

std::vector<std::string> ExternalAPI::modelIDs() const {
  std::vector<std::string> out;
  out.reserve(models.size());
  for (const auto& model : models) out.push_back(name + "/" + model);
  return out;
}

std::size_t std::hash<ExternalAPI>::operator()(const ExternalAPI& api) const noexcept {
  return catalog::hashOf(api.name, api.address, api.models);
}
