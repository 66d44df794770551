#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "l10n/l10n_table.h"
#include "text_table_rows.h"

namespace {

// The whole table: every one of the 955 rows has its key and both texts, and
// no key is written twice.
TEST(TextTableComplete, EveryRowHasItsKeyAndBothTexts) {
  const auto records = readTableRecords();
  EXPECT_EQ(records.size(), 955u);
  std::map<std::string, int> rowOfKey;
  for (const auto& rec : records) {
    SCOPED_TRACE(testing::Message() << "row " << rec.row);
    ASSERT_TRUE(rec.key && !rec.key->empty());
    EXPECT_TRUE(rec.en && !rec.en->empty()) << *rec.key;
    EXPECT_TRUE(rec.zh && !rec.zh->empty()) << *rec.key;
    const auto [at, fresh] = rowOfKey.emplace(*rec.key, rec.row);
    EXPECT_TRUE(fresh) << "key of row " << at->second << " again: " << *rec.key;
  }
  EXPECT_EQ(l10n::l10nTable().size(), 955u);
}

// Where the screens fix a text's English, the table gives exactly that text,
// spaces included.
TEST(TextTableComplete, StatedEnglishIsTheRowsEnglish) {
  std::ifstream in(PIMLAX_DAILY_FIXTURES "/stated_english.json");
  ASSERT_TRUE(in);
  const auto stated = nlohmann::json::parse(in);
  ASSERT_FALSE(stated.empty());
  const auto& table = l10n::l10nTable();
  for (const auto& [key, english] : stated.items()) {
    const auto row = table.find(key);
    ASSERT_NE(row, table.end()) << key;
    EXPECT_EQ(row->second.first, english.get<std::string>()) << key;
  }
}

}  // namespace
