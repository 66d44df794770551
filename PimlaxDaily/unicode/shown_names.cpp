#include "unicode/shown_names.h"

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

bool drawsNothing(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

}  // namespace

ShownNameFault shownNameFault(std::string_view name) {
  const std::string valid = decodeUtf8Lossy(name);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  bool bidi = false, broken = false, unseen = !valid.empty();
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

}  // namespace unicode
