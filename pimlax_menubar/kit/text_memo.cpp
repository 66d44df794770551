#include "kit/text_memo.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kit {

namespace {

// Where each grapheme of `text` ends.
std::vector<qsizetype> graphemeEnds(const QString& text) {
  std::vector<qsizetype> ends;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) ends.push_back(at);
  return ends;
}

}  // namespace

bool hasEmoji(const QString& text) {
  for (const char32_t c : text.toUcs4())
    if ((c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
        c == 0xFE0F)
      return true;
  return false;
}

namespace {

QString measureWindow(const QFont& font, const QString& text, Qt::TextElideMode mode, double width);

}  // namespace

QString elisionWindow(const QFont& font, const QString& text, Qt::TextElideMode mode, double width) {
  if (mode == Qt::ElideNone || !hasEmoji(text)) return text;
  // A card asks for the same window to cut its two lines and to measure their height: each finding
  // shapes (and decodes) the head several times.
  thread_local TextMemo<QString> kept;
  return kept.get({font, text, int(std::lround(width * 64)), -2, int(mode)},
                  [&] { return measureWindow(font, text, mode, width); });
}

namespace {

QString measureWindow(const QFont& font, const QString& text, Qt::TextElideMode mode, double width) {
  const std::vector<qsizetype> ends = graphemeEnds(text);
  const QFontMetricsF metrics(font);
  // Past the width by more than the ellipsis and a glyph: the cut falls well before the window's
  // edge, where shaping is as it is in the whole text.
  const double enough = width + 2 * metrics.height();
  const qsizetype count = qsizetype(ends.size());
  // The shortest head (or tail) of whole graphemes wider than `enough`, found by doubling; none
  // before it reaches half of the text.
  auto head = [&](bool fromEnd) -> QString {
    // Most glyphs are narrower than the line is high: a head as long as `enough` is in line
    // heights is the first guess, doubled while it is not wide enough.
    const qsizetype guess = qsizetype(enough / std::max(1.0, metrics.height())) + 1;
    for (qsizetype taken = std::max<qsizetype>(guess, 4); 2 * taken < count; taken *= 2) {
      const QString part =
          fromEnd ? text.mid(ends[size_t(count - taken - 1)]) : text.left(ends[size_t(taken - 1)]);
      if (metrics.horizontalAdvance(part) > enough) return part;
    }
    return {};
  };
  switch (mode) {
    case Qt::ElideRight: {
      const QString part = head(false);
      return part.isEmpty() ? text : part;
    }
    case Qt::ElideLeft: {
      const QString part = head(true);
      return part.isEmpty() ? text : part;
    }
    case Qt::ElideMiddle: {
      // Its two ends, each kept as the window of a cut at that end (a card cuts the same name at
      // its end to measure it and in its middle to draw it). A head is shorter than the text.
      const QString left = elisionWindow(font, text, Qt::ElideRight, width);
      if (left.size() == text.size()) return text;
      const QString right = elisionWindow(font, text, Qt::ElideLeft, width);
      return right.size() == text.size() ? text : left + right;
    }
    case Qt::ElideNone:
      break;
  }
  return text;
}

}  // namespace

QString distinctGraphemes(const QString& text) {
  QString distinct;
  QSet<QString> seen;
  qsizetype from = 0;
  for (const qsizetype end : graphemeEnds(text)) {
    const QString grapheme = text.mid(from, end - from);
    from = end;
    if (!seen.contains(grapheme)) {
      seen.insert(grapheme);
      distinct += grapheme;
    }
  }
  return distinct;
}

QString elidedText(const QFont& font, const QString& text, Qt::TextElideMode mode, int width) {
  thread_local TextMemo<QString> kept;
  return kept.get({font, text, width, 0, int(mode)}, [&] {
    return QFontMetrics(font).elidedText(elisionWindow(font, text, mode, width), mode, width);
  });
}

}  // namespace kit
