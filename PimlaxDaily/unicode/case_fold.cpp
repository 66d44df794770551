/*
 * Case folding runs on ICU's UTF-16 string, so the text is repaired and converted first and
 * written back as UTF-8 afterwards.
 */
#include "unicode/case_fold.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "unicode/utf8.h"

namespace unicode {

std::string caseFold(std::string_view text) {
  const std::string valid = decodeUtf8Lossy(text);
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

}  // namespace unicode
