#pragma once

#include <string_view>
#include <vector>

namespace unicode {

// The user-perceived characters (extended grapheme clusters) of a UTF-8 text,
// as views into it, in order. Invalid bytes still advance the walk.
std::vector<std::string_view> graphemes(std::string_view text);

}  // namespace unicode
