#pragma once

#include <string_view>

namespace unicode {

// The text without the space separators (general category Zs, U+3000
// included) and tabs at either end; line breaks stay. Invalid bytes are kept.
std::string_view trimBlanks(std::string_view text);

// The text without Unicode white space (line breaks included: U+00A0, U+3000,
// U+2028, U+0085 as well as ASCII's) at either end. Invalid bytes are kept.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace unicode
