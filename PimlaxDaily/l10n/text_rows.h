#pragma once

#include <cstddef>
#include <string_view>

namespace l10n {

// One row of the text table: the Japanese text the screens write (the key)
// with its English and Chinese forms.
struct TextRow {
  std::string_view key;
  std::string_view en;
  std::string_view zh;
};

// Generated at build time from text_table.jsonl; only rows with their texts.
extern const TextRow text_rows[];
extern const std::size_t text_row_count;

}  // namespace l10n
