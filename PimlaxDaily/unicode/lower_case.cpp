/*
 * Converts through ICU's UTF-16 string and back, after decodeUtf8Lossy has replaced ill-formed
 * bytes, so the case mapping sees only well-formed text.
 */
#include "unicode/lower_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "unicode/utf8.h"

namespace unicode {

std::string lowerCased(std::string_view text) {
  const std::string valid = decodeUtf8Lossy(text);
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

}  // namespace unicode
