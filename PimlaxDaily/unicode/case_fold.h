#pragma once

#include <string>
#include <string_view>

namespace unicode {

// The default full case folding of a UTF-8 text, as UTF-8: letters that
// differ only in case fold alike ("ß" and "SS" both give "ss"); diacritics
// stay. Invalid bytes become U+FFFD first. Not normalized: callers that
// compare texts put them in NFC first.
std::string caseFold(std::string_view text);

}  // namespace unicode
