#pragma once

#include <string>
#include <string_view>

namespace unicode {

// The canonically composed form (NFC) of a UTF-8 text, as UTF-8; invalid
// bytes become U+FFFD first. Comparing two results byte by byte orders them
// by their Unicode scalar values.
std::string nfc(std::string_view text);

}  // namespace unicode
