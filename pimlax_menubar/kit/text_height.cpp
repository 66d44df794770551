#include "kit/text_height.h"

#include "kit/text_memo.h"

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace kit {

namespace {

struct Natural {
  double height = 0;   // ascent + descent
  double leading = 0;  // the gap the line adds below itself
};

// The line's metrics as QTextLayout finds them: the largest ascent and descent of every font its
// glyphs come from. Line breaks and tabs read as spaces (one line).
Natural measureNatural(const QFont& font, const QString& text) {
  const QFontMetricsF own(font);
  Natural out{own.height(), std::max(0.0, own.leading())};
  if (text.isEmpty()) return out;
  QString line = text;
  for (QChar& c : line)
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  QTextLayout layout(line, font);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  if (first.isValid()) {
    first.setNumColumns(int(line.size()));
    out.height = std::max(out.height, first.ascent() + first.descent());
    out.leading = std::max(out.leading, first.leading());
  }
  layout.endLayout();
  return out;
}

Natural natural(const QFont& font, const QString& text) {
  thread_local TextMemo<Natural> kept;
  // A name of many emoji is measured by its distinct characters: the same fonts, each picture
  // decoded once.
  return kept.get({font, text},
                  [&] { return measureNatural(font, hasEmoji(text) ? distinctGraphemes(text) : text); });
}

}  // namespace

int lineHeight(const QFont& font, const QString& text) { return int(std::ceil(natural(font, text).height)); }

int lineSpacing(const QFont& font, const QString& text) {
  const Natural n = natural(font, text);
  return int(std::ceil(n.height + n.leading));
}

}  // namespace kit
