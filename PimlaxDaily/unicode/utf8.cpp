#include "unicode/utf8.h"

#include <algorithm>

#include <unicode/unistr.h>

namespace unicode {

std::string decodeUtf8Lossy(std::string_view bytes) {
  // fromUTF8 substitutes U+FFFD for ill-formed input; the round trip then
  // gives well-formed UTF-8. It takes at most INT32_MAX bytes at once, so a
  // longer text goes in pieces, each cut before a byte that starts a
  // sequence (or after three continuation bytes, which no sequence spans), so
  // that every piece decodes as it would within the whole.
  constexpr std::size_t piece = std::size_t{1} << 30;
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t cut = std::min(bytes.size(), piece);
    if (cut < bytes.size()) {
      std::size_t back = cut;
      while (back + 3 > cut && back > 0 && continuation(bytes[back])) --back;
      if (!continuation(bytes[back]) && back > 0) cut = back;
    }
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(cut)));
    text.toUTF8String(out);
    bytes.remove_prefix(cut);
  }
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
