#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "l10n/l10n_table.h"
#include "text_table_rows.h"

namespace {

// The whole table: every one of the 961 rows has its key and both texts, and
// no key is written twice.
TEST(TextTableComplete, EveryRowHasItsKeyAndBothTexts) {
  const auto records = readTableRecords();
  EXPECT_EQ(records.size(), 961u);
  std::map<std::string, int> rowOfKey;
  for (const auto& rec : records) {
    SCOPED_TRACE(testing::Message() << "row " << rec.row);
    ASSERT_TRUE(rec.key && !rec.key->empty());
    EXPECT_TRUE(rec.en && !rec.en->empty()) << *rec.key;
    EXPECT_TRUE(rec.zh && !rec.zh->empty()) << *rec.key;
    const auto [at, fresh] = rowOfKey.emplace(*rec.key, rec.row);
    EXPECT_TRUE(fresh) << "key of row " << at->second << " again: " << *rec.key;
  }
  EXPECT_EQ(l10n::l10nTable().size(), 961u);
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

// An English text shown as a sentence reads as one: a text of three words or more that is not a
// piece joined to others (no space at either end) starts with a capital letter, or with a name
// written in lower case ("zuNOR", "eGPU", "vLLM", "macOS", a file's name, "svdquant"); and it ends
// with a full stop where its Japanese ends with "。".
TEST(TextTableComplete, EnglishSentencesReadAsSentences) {
  // Fixed word for word where the screens are described, and no sentences: readings and labels
  // of figures, and the agent ID's placeholder.
  const std::set<std::string> fixedAsTheyStand = {
      "input %@ tokens", "output %@ tokens",
      "decode about %@ tok/s · first reply in about %@ s (measured %@)", "conservative, unmeasured: %@",
      "your task or session ID"};
  const auto nameInLowerCase = [](const std::string& word) {
    return word == "svdquant" || word.find('.') != std::string::npos ||
           std::any_of(word.begin() + 1, word.end(), [](unsigned char c) { return std::isupper(c) != 0; });
  };
  for (const auto& rec : readTableRecords()) {
    const std::string& en = *rec.en;
    SCOPED_TRACE(testing::Message() << "row " << rec.row << ": " << en);
    const std::string& key = *rec.key;
    const std::string fullStop = "。";
    if (key.size() >= fullStop.size() &&
        key.compare(key.size() - fullStop.size(), fullStop.size(), fullStop) == 0) {
      const std::size_t last = en.find_last_not_of(' ');
      EXPECT_TRUE(last != std::string::npos && std::string(".?!").find(en[last]) != std::string::npos);
    }
    std::istringstream words(en);
    std::string first, word;
    words >> first;
    int count = first.empty() ? 0 : 1;
    while (words >> word) ++count;
    if (count < 3 || en.front() == ' ' || en.back() == ' ' || fixedAsTheyStand.count(en)) continue;
    const unsigned char lead = static_cast<unsigned char>(first.front());
    EXPECT_TRUE(!std::islower(lead) || nameInLowerCase(first.substr(0, first.find('\''))));
  }
}

}  // namespace
