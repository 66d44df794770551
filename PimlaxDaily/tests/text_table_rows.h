#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The records of the text table's data file as the build sees them: template
// rows carry the community domain the build was configured with.
struct TableRecord {
  int row = 0;
  std::optional<std::string> key, en, zh;
};

inline std::optional<std::string> tableText(const nlohmann::json& rec, const char* field, bool isTemplate) {
  if (!rec.contains(field) || !rec[field].is_string()) return std::nullopt;
  std::string text = rec[field];
  if (isTemplate) {
    const std::string slot = "{community_domain}";
    for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at))
      text.replace(at, slot.size(), PIMLAX_COMMUNITY_DOMAIN);
  }
  return text;
}

inline std::vector<TableRecord> readTableRecords() {
  std::vector<TableRecord> records;
  std::ifstream in(PIMLAX_TEXT_TABLE_DATA);
  std::string line;
  while (std::getline(in, line)) {
    const auto rec = nlohmann::json::parse(line);
    const bool isTemplate = rec.value("template", false);
    records.push_back({rec["row"].get<int>(), tableText(rec, "key", isTemplate),
                       tableText(rec, "en", isTemplate), tableText(rec, "zh", isTemplate)});
  }
  return records;
}
