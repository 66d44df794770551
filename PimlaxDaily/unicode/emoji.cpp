#include "unicode/emoji.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace unicode {

namespace {

constexpr UChar32 presentationSelector = 0xFE0F;

}  // namespace

bool drawnAsEmoji(std::u16string_view text) {
  const char16_t* s = text.data();
  const int32_t length = int32_t(text.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U16_NEXT(s, at, length, c);
    // No ASCII character is emoji on its own (a digit, "#" or "*" is with U+FE0F); most names
    // are mostly ASCII.
    if (c < 0x80 && (at == length || s[at] != presentationSelector)) continue;
    if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
    if (at < length && s[at] == presentationSelector && u_hasBinaryProperty(c, UCHAR_EMOJI)) return true;
  }
  return false;
}

}  // namespace unicode
