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

std::string firstScalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string lastScalars(std::string_view text, std::size_t count) {
  if (count == 0) return {};
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) continue;
    if (++seen == count) return std::string(text.substr(i - 1));
  }
  return std::string(text);
}

}  // namespace unicode
