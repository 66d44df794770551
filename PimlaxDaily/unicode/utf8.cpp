/*
 * Turns arbitrary bytes into well-formed UTF-8 and cuts text at character boundaries. The two
 * cutting functions do no validation: they count each byte that is not a continuation byte as one
 * character, so they rely on well-formed input such as decodeUtf8Lossy returns.
 */
#include "unicode/utf8.h"

namespace unicode {

// One pass, without ICU's detour through UTF-16 (three times slower): this
// runs on the interface's thread over whole outputs. Each ill-formed sequence
// ends after its maximal subpart, as ICU ends it.
std::string decodeUtf8Lossy(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence, which then becomes one U+FFFD by itself.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (ED) and values
      // above U+10FFFF (F4).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t n = 1;
    while (length != 0 && n < length && i + n < bytes.size()) {
      const unsigned char next = byte(i + n);
      if (n == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
      ++n;
    }
    if (length != 0 && n == length)
      out.append(bytes.substr(i, n));
    else
      out += "\uFFFD";
    // The byte that broke a sequence is not consumed: E2 82 41 stops at n = 2, gives one U+FFFD,
    // and 41 is then read as "A".
    i += n;
  }
  return out;
}

std::string firstScalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // This byte starts character count + 1, so the cut falls before it.
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string lastScalars(std::string_view text, std::size_t count) {
  // The loop counts before it compares, so a zero would never match and the whole text would come
  // back.
  if (count == 0) return {};
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) continue;
    if (++seen == count) return std::string(text.substr(i - 1));
  }
  return std::string(text);
}

}  // namespace unicode
