#include "unicode/blanks.h"

#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>

namespace unicode {

namespace {

// One well-formed UTF-8 sequence at `at` (its length in `size`), or -1 with
// size 1 for a byte that starts none. ICU's UTF-8 macros are out of reach
// here: this module's own utf8.h shadows their header.
std::int32_t decodeAt(std::string_view text, std::size_t at, std::size_t& size) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size = 1;
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  std::int32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return -1;
  }
  if (at + length > text.size()) return -1;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return -1;
    value = (value << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  size = length;
  return value;
}

bool isBlank(std::int32_t c) { return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

bool isWhiteSpace(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

// The text without the characters `drop` holds at either end.
std::string_view trimmedBy(std::string_view text, bool (*drop)(std::int32_t)) {
  std::size_t first = 0;
  std::size_t last = 0;  // end of the last character kept
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = 1;
    const std::int32_t c = decodeAt(text, at, size);
    if (!drop(c)) {
      if (!seen) first = at;
      seen = true;
      last = at + size;
    }
    at += size;
  }
  if (!seen) return text.substr(0, 0);
  return text.substr(first, last - first);
}

}  // namespace

std::string_view trimBlanks(std::string_view text) { return trimmedBy(text, isBlank); }

std::string_view trimWhiteSpace(std::string_view text) { return trimmedBy(text, isWhiteSpace); }

}  // namespace unicode
