#include "store/app_info.h"
#include "records/outside_json.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

std::optional<std::string> appInfoText(const std::optional<std::string>& resources, const std::string& key) {
  if (!resources) return std::nullopt;
  std::ifstream file(std::filesystem::path(*resources) / "info.json", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto value = records::parseOutsideJSON(text);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
