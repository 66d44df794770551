#pragma once

#include <string_view>

namespace unicode {

// The text without the space separators (general category Zs, U+3000
// included) and tabs at either end; line breaks stay. Invalid bytes are kept.
std::string_view trimBlanks(std::string_view text);

}  // namespace unicode
