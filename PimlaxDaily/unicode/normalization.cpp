/*
 * Composes text with ICU's shared NFC normalizer, working in UTF-16 between two UTF-8 conversions.
 */
#include "unicode/normalization.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "unicode/utf8.h"

namespace unicode {

std::string nfc(std::string_view text) {
  const std::string valid = decodeUtf8Lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // If ICU cannot supply the normalizer, the caller still gets well-formed UTF-8, only not
  // composed; a failed normalize() below ends the same way.
  if (U_FAILURE(status) || normalizer == nullptr) return valid;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  const icu::UnicodeString composed = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace unicode
