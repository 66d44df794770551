#pragma once

#include <QFont>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/text_drawing.h"

namespace kit {

// Text measured in a font, kept for the next asker. Layouts ask a label for the same height many
// times, and shaping a line is slow where a fallback font is a colour bitmap one (emoji): its glyphs'
// advances are decoded from their pictures on each shaping. The measures depend on nothing but the
// font and the text (and the width or line count given), so a kept one is exact. Bounded: emptied
// when full. Widgets measure on the thread that shows them, so each thread keeps its own. Each memo
// keeps one measure, named where it is declared.
struct TextKey {
  QFont font;
  QString text;
  qint64 width = 0;  // as each memo counts it (pixels or 1/64 of a pixel)
  int lines = 0;
  int elide = 0;

  friend bool operator==(const TextKey& a, const TextKey& b) {
    return a.width == b.width && a.lines == b.lines && a.elide == b.elide && a.text == b.text &&
           a.font == b.font;
  }
  friend size_t qHash(const TextKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.font, key.text, key.width, key.lines, key.elide);
  }
};

// A length in whole 1/64 of a pixel, rounded to the nearest, as layouts and the kept texts' keys
// count them.
qint64 sixtyFourths(qreal value);

// Whether the text has a character drawn as emoji by default (Unicode's emoji presentation, or
// U+FE0F after an emoji character), mostly by the colour emoji font: shaping such a text decodes
// the picture of each of its emoji, every time. A symbol that is emoji only when asked (✓ © ▶ ⚠)
// is text, drawn by the text's own fonts.
bool hasEmoji(const QString& text);

// The part of a text with emoji that eliding it to `width` in `mode` can show: a head (for
// ElideMiddle a tail too) wider than `width` by more than a glyph, cut at whole characters, so that
// eliding it cuts exactly where eliding the whole text would, without shaping (and decoding) what
// is cut away. The text itself when it has no emoji, or is not that long.
QString elisionWindow(const QFont& font, const QString& text, Qt::TextElideMode mode, double width);

// QFontMetrics(font).elidedText(text, mode, width) for a width in 1/64 of a pixel (QFontMetricsF's
// takes int(width * 64)), cut by the rule Qt cuts by from the advance of each grapheme, the text
// laid out once and kept: a caller that tries many widths of one text with emoji shapes it (and
// decodes its emoji) once. A text whose graphemes Qt might measure otherwise (right to left,
// joining, ligatures, controls, marks) and a text without emoji are cut by Qt itself.
QString elidedAt(const QFont& font, const QString& text, Qt::TextElideMode mode, qint64 width64);

// A line of a text with emoji as Qt lays it out, in 1/64 of a pixel: its whole advance, its advance
// to the end of its last character that is not white space, and its widest grapheme's with the white
// space before it (what a line wrapped anywhere may leave for the next). Measured from its
// graphemes' advances (each emoji's decoded once per font); none where elidedAt would cut the text
// by Qt (or it has no emoji).
struct LineMeasure {
  qint64 width = 0;
  qint64 inked = 0;
  qint64 widest = 0;
};
std::optional<LineMeasure> measuredLine(const QFont& font, const QString& text);

// A line of a text with emoji cut as Qt shapes it: into its runs between emoji and its emoji, each
// shaped on its own (an emoji is a face of its own). Each grapheme's end, how far the line reaches
// there (1/64 of a pixel) and the first grapheme of each piece. None where measuredLine gives none.
struct LinePieces {
  std::vector<qsizetype> ends;
  std::vector<qint64> reach;
  std::vector<size_t> starts;
};
std::shared_ptr<const LinePieces> linePieces(const QFont& font, const QString& text);

// The text's characters (whole graphemes), each once, in the order they first come: a line of it
// falls back to the same fonts as the text does.
QString distinctGraphemes(const QString& text);

// The text's graphemes in order.
QStringList graphemes(const QString& text);

// The text's distinct graphemes split in two: its emoji, sorted, joined into one text to be
// measured apart and kept, and the rest in the order they first come.
struct EmojiApart {
  QString emoji;
  QString rest;
};
EmojiApart emojiApart(const QString& text);

template <class Value>
class TextMemo {
 public:
  template <class Measure>
  Value get(const TextKey& key, Measure measure) {
    if (auto found = kept_.constFind(key); found != kept_.cend()) return found.value();
    Value value = measure();
    if (kept_.size() >= limit) kept_.clear();
    kept_.insert(key, value);
    return value;
  }

 private:
  static constexpr qsizetype limit = 16384;
  QHash<TextKey, Value> kept_;
};

}  // namespace kit
