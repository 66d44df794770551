#include "unicode/utf8.h"

#include <unicode/unistr.h>

namespace unicode {

std::string decodeUtf8Lossy(std::string_view bytes) {
  // fromUTF8 substitutes U+FFFD for ill-formed input; the round trip then
  // gives well-formed UTF-8.
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string out;
  out.reserve(bytes.size());
  text.toUTF8String(out);
  return out;
}

}  // namespace unicode
