#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "l10n/l10n_table.h"
#include "l10n/localized.h"
#include "l10n/text_keys.h"
#include "text_table_rows.h"

namespace {

using l10n::localized;
using l10n::UILanguage;

const std::vector<TableRecord>& records() {
  static const std::vector<TableRecord> all = readTableRecords();
  return all;
}

// The key of a row of the data file; the rows named below all have one.
std::string keyOfRow(int row) {
  const auto& all = records();
  EXPECT_GE(all.size(), static_cast<std::size_t>(row));
  if (all.size() < static_cast<std::size_t>(row) || !all[row - 1].key) return {};
  return *all[row - 1].key;
}

// The built table holds exactly the data file's rows that have their texts.
TEST(TextTable, HoldsTheDataFileRowsThatHaveTexts) {
  std::size_t filled = 0;
  const auto& table = l10n::l10nTable();
  for (const auto& rec : records()) {
    if (!rec.key) continue;
    const auto it = table.find(*rec.key);
    if (!rec.en) {
      EXPECT_EQ(it, table.end()) << *rec.key;
      continue;
    }
    ++filled;
    ASSERT_NE(it, table.end()) << *rec.key;
    EXPECT_EQ(it->second.first, *rec.en) << *rec.key;
    EXPECT_EQ(it->second.second, *rec.zh) << *rec.key;
  }
  EXPECT_EQ(records().size(), 961u);
  EXPECT_EQ(table.size(), filled);
}

// A code point of kana (not the middle dot, which Chinese texts use as well)
// or of the CJK ideographs.
bool isKana(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0xFF66 && c <= 0xFF9F);
}
bool isHan(char32_t c) { return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF); }

// The code points of a UTF-8 text that is known to be valid (the table's own).
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

// An English window shows no kana or kanji from the table and a Chinese one
// no kana: a row whose "translation" is still Japanese shows as one.
TEST(TextTable, NoTextIsJapaneseInTheOtherLanguages) {
  for (const auto& [key, texts] : l10n::l10nTable()) {
    for (const char32_t c : codePoints(texts.first)) EXPECT_FALSE(isKana(c) || isHan(c)) << key;
    for (const char32_t c : codePoints(texts.second)) EXPECT_FALSE(isKana(c)) << key;
  }
}
// The "%" sequences of a text in order; anything but "%@" and "%%" shows as itself.
std::vector<std::string> percentSequences(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i)) {
    found.emplace_back(text.substr(i, 2));
    i += 2;
  }
  return found;
}

// Every row the lookups can reach has both texts, and each text carries the
// key's markers in the key's order, so arguments land where the key puts them.
TEST(TextTable, EveryRowHasBothTextsWithTheKeysMarkers) {
  for (const auto& [key, texts] : l10n::l10nTable()) {
    const auto& [en, zh] = texts;
    EXPECT_FALSE(en.empty()) << key;
    EXPECT_FALSE(zh.empty()) << key;
    const auto expected = percentSequences(key);
    for (const auto& sequence : expected) EXPECT_TRUE(sequence == "%@" || sequence == "%%") << key;
    EXPECT_EQ(percentSequences(en), expected) << key;
    EXPECT_EQ(percentSequences(zh), expected) << key;
  }
}

TEST(TextTable, KnownLookups) {
  EXPECT_EQ(localized("上限", UILanguage::en), "Limits");
  EXPECT_EQ(localized("上限", UILanguage::zh), "上限");
  EXPECT_EQ(localized("%@ 件", UILanguage::en, "3"), "3 items");
}

// Rows the screens show one directly after the other: whole sentences, one
// space at the seam in English, though the English of 318 and 534 as given
// elsewhere ends without the space the join needs.
TEST(TextTable, JoinedRowsReadAsOneSentence) {
  for (const auto& [firstRow, secondRow] :
       {std::pair{394, 392}, std::pair{392, 545}, std::pair{318, 675}, std::pair{534, 657},
        std::pair{409, 374}, std::pair{421, 367}, std::pair{611, 423}}) {
    const std::string first = localized(keyOfRow(firstRow), UILanguage::en);
    const std::string second = localized(keyOfRow(secondRow), UILanguage::en);
    ASSERT_FALSE(first.empty()) << firstRow;
    ASSERT_FALSE(second.empty()) << secondRow;
    const std::string joined = first + second;
    EXPECT_EQ(joined.find("  "), std::string::npos) << joined;
    EXPECT_NE(first.back() == ' ', second.front() == ' ') << "exactly one space where they meet: " << joined;
  }
}

// Texts send the user to files, scripts, commands and documents: none may name one that neither
// this project nor the machine it runs on has, in any language.
TEST(TextTable, NoTextNamesSomethingThatIsNotHere) {
  const char* const absent[] = {
      "package-pimlax-app.sh",  // no packaging script: the MCP endpoint is the service's
      "zunor-lane-owners.md",   // the lane owners are daemon/owners.json, described by no document here
      "PIMLAX-CONFIG.md",       // the runtime bundle has no such description
      "pimlax settings",        // no `pimlax` command: settings go through the service
      "pimlax-image",           // the image tool is native-hip/sdcpp/comfyui/pimlax_image.py
      "README.md",              // the installed application carries no README
      "repository",             // nor the source checkout
      "リポジトリ",
      "仓库",
  };
  for (const auto& rec : records()) {
    for (const auto& text : {rec.key, rec.en, rec.zh}) {
      if (!text) continue;
      for (const char* name : absent)
        EXPECT_EQ(text->find(name), std::string::npos)
            << "row " << rec.row << " names " << name << ": " << *text;
    }
  }
}

// Lines appended to the output pane: the warning sign in text presentation
// first, the line feed last, in every language.
TEST(TextTable, OutputPaneLinesKeepTheirSignAndLineFeed) {
  const std::string sign = "\u26A0\uFE0E";
  for (const int row : {399, 406}) {
    const std::string key = keyOfRow(row);
    for (const UILanguage language : {UILanguage::ja, UILanguage::en, UILanguage::zh}) {
      SCOPED_TRACE(testing::Message() << "row " << row << " in " << language.id());
      ASSERT_TRUE(l10n::l10nTable().count(key));
      const std::string text = localized(key, language);
      EXPECT_EQ(text.rfind(sign, 0), 0u) << text;
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
    }
  }
}

TEST(TextTable, UvMissingTextNamesBothWaysToInstallUv) {
  ASSERT_TRUE(l10n::l10nTable().count(l10n::uvMissingKey));
  for (const UILanguage language : {UILanguage::ja, UILanguage::en, UILanguage::zh}) {
    const std::string text = localized(l10n::uvMissingKey, language);
    EXPECT_NE(text.find("curl -LsSf https://astral.sh/uv/install.sh | sh"), std::string::npos) << text;
    EXPECT_NE(text.find("brew install uv"), std::string::npos) << text;
  }
}

// The community texts carry the domain the build was configured with, in the
// keys the agents pane uses and in both translations.
TEST(TextTable, CommunityTextsNameTheConfiguredDomain) {
  const std::string domain = PIMLAX_COMMUNITY_DOMAIN;
  const auto keys = l10n::communityKeys();
  EXPECT_EQ(keys.search, "コミュニティ（" + domain +
                             "）の検索と投稿プレビュー（検索はネットワークを使います。投稿はしません）");
  EXPECT_EQ(keys.notice, domain + "の公開記録を検索できるようになります（ネットワークを使います）。");
  EXPECT_EQ(keys.search, keyOfRow(813));
  EXPECT_EQ(keys.notice, keyOfRow(814));
  EXPECT_EQ(localized(keys.search, UILanguage::en),
            "Community (" + domain +
                ") search and contribution preview (search uses the network; nothing is submitted)");
  EXPECT_EQ(localized(keys.notice, UILanguage::en),
            "Agents can also search public records on " + domain + " (uses the network).");
  for (const auto key : {keys.search, keys.notice}) {
    ASSERT_TRUE(l10n::l10nTable().count(key)) << key;
    EXPECT_NE(localized(key, UILanguage::zh).find(domain), std::string::npos) << key;
  }
}

}  // namespace
