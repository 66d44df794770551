#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "l10n/l10n_table.h"

namespace {

// The built table holds exactly the data file's rows that have their texts.
TEST(TextTable, HoldsTheDataFileRowsThatHaveTexts) {
  std::ifstream in(PIMLAX_TEXT_TABLE_DATA);
  ASSERT_TRUE(in);
  std::string line;
  std::size_t records = 0;
  std::size_t filled = 0;
  const auto& table = l10n::l10nTable();
  while (std::getline(in, line)) {
    const auto rec = nlohmann::json::parse(line);
    ++records;
    if (!rec["key"].is_string()) continue;
    const std::string key = rec["key"];
    const auto it = table.find(key);
    if (rec["en"].is_null()) {
      EXPECT_EQ(it, table.end()) << key;
      continue;
    }
    ++filled;
    ASSERT_NE(it, table.end()) << key;
    EXPECT_EQ(it->second.first, rec["en"].get<std::string>()) << key;
    EXPECT_EQ(it->second.second, rec["zh"].get<std::string>()) << key;
  }
  EXPECT_EQ(records, 829u);
  EXPECT_EQ(table.size(), filled);
}

TEST(TextTable, HasNoRowForTheTextsShownInJapaneseEverywhere) {
  std::ifstream in(PIMLAX_UNTRANSLATED_KEYS);
  ASSERT_TRUE(in);
  const auto keys = nlohmann::json::parse(in);
  ASSERT_FALSE(keys.empty());
  for (const auto& key : keys) EXPECT_EQ(l10n::l10nTable().count(key.get<std::string>()), 0u) << key;
}

}  // namespace
