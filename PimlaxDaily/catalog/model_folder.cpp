/*
 * Reads the runtime's folder list from JSON text, and finds which of those folders a permission
 * error message is about.
 */
#include "catalog/model_folder.h"

#include <nlohmann/json.hpp>

#include "catalog/record_hash.h"
#include "records/json_fields.h"
#include "records/outside_json.h"

using nlohmann::json;

std::vector<ModelFolder> ModelFolder::parse(std::string_view output) {
  const json list = records::parseOutsideJSON(output);
  if (!records::isArrayOfObjects(list)) return {};
  std::vector<ModelFolder> out;
  for (const auto& entry : list) {
    auto name = records::textAt(entry, "name");
    auto path = records::textAt(entry, "path");
    if (!name || !path) continue;
    out.push_back({std::move(*name), std::move(*path), records::flagAt(entry, "enabled").value_or(false),
                   records::flagAt(entry, "preset").value_or(false),
                   records::flagAt(entry, "exists").value_or(false)});
  }
  return out;
}

// Works on the message text alone and never touches the disk.
std::optional<ModelFolder> ModelFolder::denied(std::string_view message,
                                               const std::vector<ModelFolder>& folders) {
  if (message.find("Operation not permitted") == std::string_view::npos) return std::nullopt;
  for (const auto& folder : folders) {
    // The slash keeps /Volumes/Mod from matching a file under /Volumes/Models.
    std::string inside = folder.path;
    // "/Volumes/Models" is searched for as "/Volumes/Models/"; a path that already ends in a slash
    // is not given a second one.
    if (inside.empty() || inside.back() != '/') inside += '/';
    // List order decides, not depth: when one listed folder lies inside another, the earlier entry
    // wins.
    if (message.find(inside) != std::string_view::npos) return folder;
  }
  return std::nullopt;
}

std::size_t std::hash<ModelFolder>::operator()(const ModelFolder& folder) const noexcept {
  // Takes the fields that equality compares, so equal folders hash alike.
  return catalog::hashOf(folder.name, folder.path, folder.enabled, folder.preset, folder.exists);
}
