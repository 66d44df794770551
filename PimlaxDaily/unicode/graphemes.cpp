/*
 * Finds user-perceived characters with ICU's character break iterator and cuts text at their
 * boundaries. The public functions share one iterator per thread and give it their own text before
 * walking, so nothing carries over between calls. When ICU fails, they fall back to code points or
 * scalars, so callers get a coarser split rather than an error.
 */
#include "unicode/graphemes.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "unicode/utf8.h"

namespace unicode {

namespace {

// Creating a break iterator loads ICU's rules; each thread keeps its own.
icu::BreakIterator* characterIterator() {
  // Built once per thread, on first use. A failure is kept as well: that thread then gets null
  // each time and stays on the fallbacks.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}

// Without ICU's data a byte-per-character walk would split UTF-8 sequences;
// fall back to code points instead.
std::vector<std::string_view> codePoints(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Starting at 1 keeps the walk moving even on a stray continuation byte.
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> graphemes(std::string_view text) {
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) return codePoints(text);
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return codePoints(text);
  // The iterator keeps a shallow clone, so ut may be closed, but the clone still points at the
  // caller's bytes; set a new text before walking again.
  it->setText(ut, status);
  std::vector<std::string_view> out;
  if (U_SUCCESS(status)) {
    // With UTF-8 text the iterator's offsets are byte offsets.
    int32_t start = it->first();
    // For "e", U+0301 and "x" the boundaries are 0, 3 and 4, giving a piece of three bytes and one
    // of one.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
  }
  utext_close(ut);
  if (U_FAILURE(status)) return codePoints(text);
  return out;
}

// "a" followed by a surrogate pair gives the ends 1 and 3, from the iterator and from the fallback
// alike.
std::vector<std::size_t> graphemeEnds(std::u16string_view text) {
  std::vector<std::size_t> ends;
  icu::BreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = it == nullptr ? nullptr
                            : utext_openUChars(nullptr, reinterpret_cast<const UChar*>(text.data()),
                                               static_cast<int64_t>(text.size()), &status);
  if (ut != nullptr && U_SUCCESS(status)) {
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
      it->first();
      for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
        ends.push_back(static_cast<std::size_t>(end));
    }
  }
  if (ut != nullptr) utext_close(ut);
  // With no iterator, status still says success, so the pointer is tested as well.
  if (U_SUCCESS(status) && it != nullptr) return ends;
  // Without ICU's data: code points, a surrogate pair whole.
  ends.clear();
  for (std::size_t at = 0; at < text.size();) {
    at += (text[at] >= 0xD800 && text[at] < 0xDC00 && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
           text[at + 1] < 0xE000)
              ? 2
              : 1;
    ends.push_back(at);
  }
  return ends;
}

namespace {

// The byte offset `count` characters from the start (forward) or the end of
// the text, or nothing without a character iterator for it.
std::optional<std::size_t> characterBoundary(std::string_view text, std::size_t count, bool forward) {
  // Steps from one edge until count characters are passed or the text ends. A count of 0 gives
  // that edge itself.
  icu::BreakIterator* it = characterIterator();
  // The iterator's offsets are 32-bit.
  if (it == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  it->setText(ut, status);
  std::optional<std::size_t> out;
  if (U_SUCCESS(status)) {
    int32_t at = forward ? it->first() : it->last();
    for (std::size_t taken = 0; taken < count && at != icu::BreakIterator::DONE; ++taken) {
      const int32_t next = forward ? it->next() : it->previous();
      // Keeps the last real boundary; DONE is -1 and would turn into a huge offset.
      if (next == icu::BreakIterator::DONE) break;
      at = next;
    }
    out = static_cast<std::size_t>(at);
  }
  utext_close(ut);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t count) {
  const auto end = characterBoundary(text, count, true);
  return end ? std::string(text.substr(0, *end)) : firstScalars(text, count);
}

// The boundary is found from the end, so the text before the cut is not walked.
std::string lastCharacters(std::string_view text, std::size_t count) {
  const auto start = characterBoundary(text, count, false);
  return start ? std::string(text.substr(*start)) : lastScalars(text, count);
}

}  // namespace unicode
