/*
 * Classifies a name by the Unicode properties of its characters and rewrites a faulty one with
 * visible escapes. shownAsHeld first asks shownNameFault for the verdict, then walks the text
 * again with the same character tests. Both decode the bytes lossily before ICU reads them.
 */
#include "unicode/shown_names.h"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "unicode/utf8.h"

namespace unicode {

namespace {

bool breaksTheLine(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_LINE_BREAK)) {
    case U_LB_MANDATORY_BREAK:
    case U_LB_CARRIAGE_RETURN:
    case U_LB_LINE_FEED:
    case U_LB_NEXT_LINE:
      return true;
    default:
      return u_charType(c) == U_LINE_SEPARATOR || u_charType(c) == U_PARAGRAPH_SEPARATOR;
  }
}

// A mark with no base before it draws at most an accent over nothing, and U+2800 (a Braille
// cell with no dots) is a blank that no white-space property names.
bool drawsNothing(UChar32 c) {
  if (c == 0x2800) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      // Catches what the general category misses: U+3164 counts as a letter there but is
      // default-ignorable.
      return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

void appendEscaped(std::string& out, UChar32 c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
  out += hex;
}

}  // namespace

ShownNameFault shownNameFault(std::string_view name) {
  const std::string valid = decodeUtf8Lossy(name);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  // One visible character clears `unseen` for good; an empty name starts with it false and so has
  // no fault.
  bool bidi = false, broken = false, unseen = !valid.empty();
  // moveIndex32 steps by code point, so an emoji stored as a surrogate pair is read once, as a
  // whole.
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    bidi = bidi || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
    broken = broken || breaksTheLine(c);
    unseen = unseen && drawsNothing(c);
  }
  if (bidi) return ShownNameFault::bidiControl;
  if (broken) return ShownNameFault::lineBreak;
  if (unseen) return ShownNameFault::invisible;
  return ShownNameFault::none;
}

std::string shownAsHeld(std::string_view name) {
  const ShownNameFault fault = shownNameFault(name);
  if (fault == ShownNameFault::none) return std::string(name);
  const std::string valid = decodeUtf8Lossy(name);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  std::string shown;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    // The verdict names just the first fault, so both kinds are tested here: U+202E and a line
    // feed in one name give bidiControl, yet both are escaped.
    if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) || breaksTheLine(c) ||
        fault == ShownNameFault::invisible) {
      appendEscaped(shown, c);
    } else {
      icu::UnicodeString(c).toUTF8String(shown);
    }
  }
  return shown;
}

}  // namespace unicode
