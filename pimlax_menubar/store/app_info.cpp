/*
 * Looks up one text value in the application's info.json, giving none at the first step that
 * fails.
 */
#include "store/app_info.h"
#include "records/outside_json.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "runtime/small_file.h"

namespace store {

std::optional<std::string> appInfoText(const std::optional<std::string>& resources, const std::string& key) {
  if (!resources) return std::nullopt;
  const auto text = readSmallRegularFile(std::filesystem::path(*resources) / "info.json", largestHomeFile);
  if (!text) return std::nullopt;
  auto value = records::parseOutsideJSON(*text);
  // An array or a bare value at the top level has no keys to search, so it gives none as well.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace store
