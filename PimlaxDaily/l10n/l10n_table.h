#pragma once

#include <string_view>
#include <unordered_map>
#include <utility>

namespace l10n {

using TextTable = std::unordered_map<std::string_view, std::pair<std::string_view, std::string_view>>;

// The table from Japanese text to (English, Chinese). Built on the first call,
// once, whichever thread comes first; read-only afterwards. A repeated key
// stops the program: the table would silently pick one of two translations.
const TextTable& l10nTable();

// True once the table has been built in this process.
bool l10nTableIsBuilt();

}  // namespace l10n
