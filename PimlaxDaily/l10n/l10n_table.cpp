/*
 * Builds the lookup table from the generated rows on first use and records that this has happened.
 */
#include "l10n/l10n_table.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "l10n/text_rows.h"

namespace l10n {

namespace {

std::atomic<bool> built{false};

TextTable build() {
  TextTable table;
  table.reserve(text_row_count);
  for (std::size_t i = 0; i < text_row_count; ++i) {
    const TextRow& row = text_rows[i];
    // try_emplace leaves the first row in place and reports false for a repeat, which is how
    // duplicates are noticed.
    if (!table.try_emplace(row.key, row.en, row.zh).second) {
      std::fprintf(stderr, "l10nTable: repeated key \"%s\"\n", std::string(row.key).c_str());
      std::abort();
    }
  }
  built.store(true);
  return table;
}

}  // namespace

const TextTable& l10nTable() {
  // A function-local static is the one-time, thread-safe initialisation.
  static const TextTable table = build();
  return table;
}

bool l10nTableIsBuilt() { return built.load(); }

}  // namespace l10n
