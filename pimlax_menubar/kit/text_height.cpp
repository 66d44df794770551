#include "kit/text_drawing.h"

#include "kit/own_face.h"
#include "kit/text_memo.h"

#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QTextLayout>

#include <algorithm>
#include <bitset>
#include <cmath>

namespace kit {

namespace {

struct Natural {
  double height = 0;   // ascent + descent
  double leading = 0;  // the gap the line adds below itself
};

// A line's extent above and below its baseline, and above its top with its leading: a line is as
// high as the highest ascent and deepest descent among its fonts, whichever glyphs they come from.
struct Extent {
  double ascent = 0;
  double descent = 0;
  double leadingTop = 0;  // ascent + leading, of the font that reaches highest so
};

Extent joined(const Extent& a, const Extent& b) {
  return {std::max(a.ascent, b.ascent), std::max(a.descent, b.descent), std::max(a.leadingTop, b.leadingTop)};
}

// A line of `text` (not empty) as QTextLayout lays it out: the largest ascent and descent of every
// font its glyphs come from, on one line.
Extent measureExtent(const QFont& font, const QString& text) {
  const QString line = oneLine(text);
  QTextLayout layout(line, font);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  Extent out;
  if (first.isValid()) {
    first.setNumColumns(int(line.size()));
    out = {first.ascent(), first.descent(), first.ascent() + first.leading()};
  }
  layout.endLayout();
  return out;
}

// A text's line: one with emoji by its distinct characters (the same fonts), its emoji sorted and
// measured apart, kept (names repeat a few emoji, and laying one out decodes its picture). An emoji
// is a face of its own, whose extent joins that of the others.
Extent measureLineExtent(const QFont& font, const QString& text) {
  if (!hasEmoji(text)) return measureExtent(font, text);
  const auto [pictures, rest] = emojiApart(text);
  thread_local TextMemo<Extent> pictureExtents;
  const Extent pictured = pictureExtents.get({font, pictures}, [&] { return measureExtent(font, pictures); });
  return rest.isEmpty() ? pictured : joined(pictured, measureExtent(font, rest));
}

// Which printable ASCII characters the font's own face draws.
const std::bitset<95>& ownASCII(const QFont& font) {
  thread_local QHash<QFont, std::bitset<95>> drawn;
  auto found = drawn.constFind(font);
  if (found == drawn.cend()) {
    const QFontMetricsF own(font);
    std::bitset<95> each;
    for (char16_t c = 0x20; c <= 0x7e; ++c) each[c - 0x20] = own.inFont(QChar(c));
    found = drawn.insert(font, each);
  }
  return *found;
}

// Whether the font's own face draws every character of `text`, all printable ASCII: no other face
// joins its line, which is then the font's own height. Long lists of such names (folders, paths,
// model IDs) are measured without laying each out, and without filling the memo below.
bool ownFaceOnly(const QFont& font, const QString& text) {
  for (const QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() > 0x7e) return false;
  const std::bitset<95>& own = ownASCII(font);
  for (const QChar c : text)
    if (!own[c.unicode() - 0x20]) return false;
  return true;
}

Natural natural(const QFont& font, const QString& text) {
  if (ownFaceOnly(font, text)) {
    const QFontMetricsF own(font);
    return {own.height(), std::max(0.0, own.leading())};
  }
  thread_local TextMemo<Natural> naturals;
  return naturals.get({font, text}, [&] {
    const QFontMetricsF own(font);
    Natural out{own.height(), std::max(0.0, own.leading())};
    if (text.isEmpty()) return out;
    const Extent line = measureLineExtent(font, text);
    out.height = std::max(out.height, line.ascent + line.descent);
    out.leading = std::max(out.leading, line.leadingTop - line.ascent);
    return out;
  });
}

}  // namespace

LineExtent lineExtent(const QFont& font, const QString& text) {
  thread_local TextMemo<Extent> lineExtents;
  const Extent extent = lineExtents.get({font, text}, [&] { return measureLineExtent(font, text); });
  return {extent.ascent, extent.descent};
}

bool ownFaceLine(const QFont& font, std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  const std::bitset<95>& own = ownASCII(font);
  for (const char c : text)
    if (!own[size_t(c - 0x20)]) return false;
  return true;
}

OwnFace::OwnFace(const QFont& font) : own_(ownASCII(font)), all_(own_.all()) {}

bool OwnFace::line(std::string_view text) const {
  if (all_) {
    // The common face that draws all of printable ASCII: one range test per byte, without a branch
    // per byte, over thousands of names.
    bool printable = true;
    for (const char c : text) printable &= static_cast<unsigned char>(c - 0x20) < 0x5f;
    return printable;
  }
  for (const char c : text)
    if (c < 0x20 || c > 0x7e || !own_[size_t(c - 0x20)]) return false;
  return true;
}

int lineHeight(const QFont& font, const QString& text) { return int(std::ceil(natural(font, text).height)); }

int lineSpacing(const QFont& font, const QString& text) {
  const Natural n = natural(font, text);
  return int(std::ceil(n.height + n.leading));
}

}  // namespace kit
