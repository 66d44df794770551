#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace unicode {

// The user-perceived characters (extended grapheme clusters) of a UTF-8 text,
// as views into it, in order. Invalid bytes still advance the walk.
std::vector<std::string_view> graphemes(std::string_view text);

// Where each user-perceived character of a UTF-16 text ends, in code units. A pair of regional
// indicators (a flag) stays whole after any emoji, which Qt's own finder (6.4) splits.
std::vector<std::size_t> graphemeEnds(std::u16string_view text);

// The first or last `count` user-perceived characters of a UTF-8 text (all of
// it when shorter): the cuts of texts shown, which count characters as the
// localised texts do. Walks only as far as the cut.
std::string firstCharacters(std::string_view text, std::size_t count);
std::string lastCharacters(std::string_view text, std::size_t count);

}  // namespace unicode
