#include "kit/kept_text.h"

#include <QCache>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QRectF>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/text_drawing.h"
#include "kit/text_memo.h"

namespace kit {

double keptWidth(const QFont& font, const QString& text) {
  thread_local TextMemo<double> widths;
  return widths.get({font, text}, [&] {
    // A text with emoji from its graphemes' advances: shaping it decodes each emoji's picture.
    if (const std::optional<LineMeasure> line = measuredLine(font, text)) return double(line->width) / 64;
    return QFontMetricsF(font).horizontalAdvance(text);
  });
}

namespace {

// A line of text laid out (shaped) once, as QPainter::drawText lays out a single line: its
// characters that break or tab read as spaces, left to right, as wide as it reaches.
struct KeptLine {
  QTextLayout layout;
  qreal ascent = 0;
  qreal descent = 0;
  qreal height = 0;
  qreal width = 0;
  qreal advance = 0;
  qreal secondAscent = 0;  // with `split`, its second line's
  qreal secondDescent = 0;

  bool broken = true;  // with `split`, whether it broke there

  // With `split`, the text is laid out whole and broken after that many graphemes (`at`
  // characters): each line's glyphs are shaped in the whole text's context, as when Qt wraps it.
  KeptLine(const QString& text, const QFont& font, int split = 0, int at = 0) : layout(text, font) {
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    if (split > 0) option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
      if (split > 0)
        line.setNumColumns(split);
      else
        line.setLineWidth(0x01000000);
      line.setPosition(QPointF(0, 0));
      ascent = line.ascent();
      descent = line.descent();
      height = ascent + descent;
      width = line.naturalTextWidth();
      advance = line.horizontalAdvance();
    }
    if (split > 0) {
      QTextLine second = layout.createLine();
      if (second.isValid()) {
        second.setLineWidth(0x01000000);
        second.setPosition(QPointF(0, 0));
        secondAscent = second.ascent();
        secondDescent = second.descent();
      }
      broken = line.isValid() && second.isValid() && line.textLength() == at;
    }
    // Nothing is left for another line.
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
  }
};

struct LineKey {
  QFont font;
  QString text;
  int split = 0;
  friend bool operator==(const LineKey& a, const LineKey& b) {
    return a.split == b.split && a.text == b.text && a.font == b.font;
  }
  friend size_t qHash(const LineKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.font, key.text, key.split);
  }
};

// Whether drawText would lay `text` out as one plain line, left to right, with nothing drawn but its
// glyphs: then a kept layout draws the same glyphs in the same places without shaping the text again
// (most of what drawing a name costs).
bool plainLine(const QPainter* painter, int flags, const QString& text) {
  const QFont& font = painter->font();
  if (!(flags & Qt::TextSingleLine) ||
      (flags & (Qt::TextShowMnemonic | Qt::TextHideMnemonic | Qt::TextExpandTabs |
                Qt::TextJustificationForced | Qt::AlignJustify | Qt::TextForceRightToLeft)))
    return false;
  if (!(flags & Qt::TextForceLeftToRight) && painter->layoutDirection() != Qt::LeftToRight) return false;
  if (font.underline() || font.overline() || font.strikeOut()) return false;
  return !text.contains(QChar(0x9c));
}

std::shared_ptr<const KeptLine> keptLine(const QFont& font, const QString& text, int split = 0, int at = 0) {
  thread_local QCache<LineKey, std::shared_ptr<const KeptLine>> lines(2048);
  const LineKey key{font, text, split};
  if (const auto* found = lines.object(key)) return *found;
  auto laid = std::make_shared<const KeptLine>(text, font, split, at);
  lines.insert(key, new std::shared_ptr<const KeptLine>(laid));
  return laid;
}

void drawPlainLine(QPainter* painter, const QRectF& area, int flags, const QString& text) {
  // One line as drawText reads it.
  const QString line = oneLine(text, {.unicodeSeparators = false});
  const std::shared_ptr<const KeptLine> laid = keptLine(painter->font(), line);
  qreal yoff = 0;
  if (flags & Qt::AlignBottom)
    yoff = area.height() - laid->height;
  else if (flags & Qt::AlignVCenter)
    yoff = (area.height() - laid->height) / 2;
  qreal boundsX = 0;
  qreal xoff = 0;
  if (flags & Qt::AlignRight) {
    boundsX = area.width() - laid->width;
    xoff = area.width() - laid->advance;
  } else if (flags & Qt::AlignHCenter) {
    boundsX = (area.width() - laid->width) / 2;
    xoff = (area.width() - laid->advance) / 2;
  }
  const QRectF bounds(area.x() + boundsX, area.y() + yoff, laid->width, laid->height);
  const bool clip = !(flags & Qt::TextDontClip) && !area.contains(bounds);
  if (clip) {
    painter->save();
    painter->setClipRect(area, Qt::IntersectClip);
  }
  laid->layout.lineAt(0).draw(painter, QPointF(area.x() + xoff, area.y() + yoff));
  if (clip) painter->restore();
}

// Whether drawText would wrap `text` (at a width) into lines left to right, each at the left edge or
// centred, with nothing drawn but its glyphs: as a wrapped label draws its text, or a card its two
// lines.
bool plainWrapped(const QPainter* painter, int flags, const QString& text) {
  const int wrap = Qt::TextWrapAnywhere | Qt::TextWordWrap;
  // A label's alignment comes made visual (absolute), which changes nothing left to right.
  const int kept = wrap | Qt::TextDontClip | Qt::TextForceLeftToRight | Qt::AlignAbsolute | Qt::AlignLeft |
                   Qt::AlignHCenter | Qt::AlignTop | Qt::AlignVCenter | Qt::AlignBottom;
  if (!(flags & wrap) || (flags & ~kept)) return false;
  return plainLine(painter, (flags & ~wrap) | Qt::TextSingleLine, text);
}

// The text drawText lays out in place of `text` when it wraps it: a line break starts a line, a
// carriage return and a tab (tabs not expanded) are spaces.
QString wrappedAsDrawn(const QString& text) {
  QString laid = text;
  for (QChar& c : laid) {
    if (c == QLatin1Char('\n'))
      c = QChar::LineSeparator;
    else if (c == QLatin1Char('\r') || c == QLatin1Char('\t'))
      c = QLatin1Char(' ');
  }
  return laid;
}

// A text wrapped at a width as QPainter::drawText wraps it, laid out once: every line at the place
// drawText gives it, each on whole pixels below the one before with the font's leading between. What
// drawText reads of the lines above each, to place and clip the text in an area of any height: the
// height down to its bottom and the widest line's width.
struct KeptLines {
  QTextLayout layout;
  std::vector<qreal> bottoms;
  std::vector<qreal> widths;

  KeptLines(const QString& text, const QFont& font, qreal width, QTextOption::WrapMode wrap)
      : layout(text, font) {
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    option.setWrapMode(wrap);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    const qreal leading = QFontMetricsF(font).leading();
    qreal height = -leading;
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max<qreal>(0, width));
      height = std::ceil(height + leading);
      line.setPosition(QPointF(0, height));
      height += line.ascent() + line.descent();
      widest = std::max(widest, line.naturalTextWidth());
      bottoms.push_back(height);
      widths.push_back(widest);
    }
    layout.endLayout();
  }
};

struct LinesKey {
  QFont font;
  QString text;
  qreal width = 0;
  QTextOption::WrapMode wrap = QTextOption::WordWrap;
  friend bool operator==(const LinesKey& a, const LinesKey& b) {
    return a.width == b.width && a.wrap == b.wrap && a.text == b.text && a.font == b.font;
  }
  friend size_t qHash(const LinesKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.font, key.text, key.width, int(key.wrap));
  }
};

// As drawText wraps (a break anywhere with Qt::TextWrapAnywhere, else at words), or by `wrap`, and
// places the lines by `flags` (plainWrapped's).
void drawWrappedLines(QPainter* painter, const QRectF& area, int flags, QTextOption::WrapMode wrap,
                      const QString& text) {
  // Bounded by the characters kept: a label's paragraph holds as much as many cards' names.
  thread_local QCache<LinesKey, std::shared_ptr<const KeptLines>> kept(1 << 16);
  const LinesKey key{painter->font(), wrappedAsDrawn(text), area.width(), wrap};
  std::shared_ptr<const KeptLines> laid;
  if (const auto* found = kept.object(key)) {
    laid = *found;
  } else {
    laid = std::make_shared<const KeptLines>(key.text, key.font, key.width, key.wrap);
    kept.insert(key, new std::shared_ptr<const KeptLines>(laid), std::max<qsizetype>(1, key.text.size()));
  }
  if (laid->bottoms.empty()) return;
  const bool dontClip = flags & Qt::TextDontClip;
  // Clipped, drawText lays out no line past the one that reaches the area's bottom.
  size_t count = laid->bottoms.size();
  if (!dontClip) {
    const auto last = std::find_if(laid->bottoms.begin(), laid->bottoms.end(),
                                   [&](qreal bottom) { return bottom >= area.height(); });
    if (last != laid->bottoms.end()) count = size_t(last - laid->bottoms.begin()) + 1;
  }
  const qreal height = laid->bottoms[count - 1];
  const qreal width = laid->widths[count - 1];
  qreal yoff = 0;
  if (flags & Qt::AlignBottom)
    yoff = area.height() - height;
  else if (flags & Qt::AlignVCenter)
    yoff = (area.height() - height) / 2;
  const qreal boundsX = flags & Qt::AlignHCenter ? (area.width() - width) / 2 : 0;
  const bool clip = !dontClip && !area.contains(QRectF(area.x() + boundsX, area.y() + yoff, width, height));
  if (clip) {
    painter->save();
    painter->setClipRect(area, Qt::IntersectClip);
  }
  for (size_t at = 0; at < count; ++at) {
    const QTextLine line = laid->layout.lineAt(int(at));
    const qreal xoff = flags & Qt::AlignHCenter ? (area.width() - line.horizontalAdvance()) / 2 : 0;
    line.draw(painter, QPointF(area.x() + xoff, area.y() + yoff));
  }
  if (clip) painter->restore();
}

// Graphemes [first, last) of a measured line, each of its pieces laid out once and kept, and where
// each starts from the first grapheme. A piece that the break before grapheme `split` cuts is laid
// out whole and broken there (its glyphs shaped as in the whole text); a line draws its part.
struct Piece {
  std::shared_ptr<const KeptLine> laid;
  int line = 0;  // of its layout
  qreal x = 0;
  qreal ascent() const { return line == 0 ? laid->ascent : laid->secondAscent; }
  qreal descent() const { return line == 0 ? laid->descent : laid->secondDescent; }
};
struct PiecedLine {
  std::vector<Piece> pieces;
  bool broken = true;  // each piece cut by the break broke there
  qreal ascent = 0;
  qreal descent = 0;
};

PiecedLine piecesOf(const QFont& font, const QString& text, const LinePieces& line, size_t first, size_t last,
                    size_t split) {
  PiecedLine out;
  auto startOf = [&](size_t k) { return k > 0 ? line.ends[k - 1] : qsizetype(0); };
  auto reachAt = [&](size_t k) { return k > 0 ? line.reach[k - 1] : qint64(0); };
  for (size_t p = 0; p < line.starts.size(); ++p) {
    const size_t start = line.starts[p];
    const size_t end = p + 1 < line.starts.size() ? line.starts[p + 1] : line.ends.size();
    const size_t from = std::max(start, first);
    const size_t to = std::min(end, last);
    if (from >= to) continue;
    const QString whole = text.mid(startOf(start), line.ends[end - 1] - startOf(start));
    Piece piece;
    if (start < split && split < end) {
      piece.laid = keptLine(font, whole, int(split - start), int(startOf(split) - startOf(start)));
      piece.line = from >= split ? 1 : 0;
      out.broken = out.broken && piece.laid->broken;
    } else {
      piece.laid = keptLine(font, whole);
    }
    piece.x = qreal(reachAt(from) - reachAt(first)) / 64;
    out.ascent = std::max(out.ascent, piece.ascent());
    out.descent = std::max(out.descent, piece.descent());
    out.pieces.push_back(std::move(piece));
  }
  return out;
}

// Where the text's runs of one script start and end, as Qt cuts a text into them: a character of
// no script of its own (white space, digits, punctuation, emoji) or a mark belongs to the run
// before it (the first run, at the start).
std::vector<std::pair<qsizetype, qsizetype>> scriptRuns(const QString& text) {
  std::vector<std::pair<qsizetype, qsizetype>> runs;
  qsizetype start = 0;
  QChar::Script script = QChar::Script_Common;
  for (qsizetype at = 0; at < text.size();) {
    const qsizetype here = at;
    char32_t c = text.at(at++).unicode();
    if (QChar::isHighSurrogate(c) && at < text.size() && text.at(at).isLowSurrogate())
      c = QChar::surrogateToUcs4(char16_t(c), text.at(at++).unicode());
    const QChar::Script own = QChar::script(c);
    if (own == script || own <= QChar::Script_Common) continue;
    if (script <= QChar::Script_Common) {
      script = own;
      continue;
    }
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
        category == QChar::Mark_Enclosing)
      continue;
    runs.emplace_back(start, here);
    start = here;
    script = own;
  }
  runs.emplace_back(start, text.size());
  return runs;
}

// Each piece's baseline on the line's, its top at `top`.
void drawPieces(QPainter* painter, const PiecedLine& line, qreal left, qreal top) {
  for (const Piece& piece : line.pieces)
    piece.laid->layout.lineAt(piece.line)
        .draw(painter, QPointF(left + piece.x, top + line.ascent - piece.ascent()));
}

}  // namespace

namespace {

// How far grapheme `k`'s ink reaches past its advance, in 1/64 of a pixel, as Qt's line breaking
// counts it: its first glyph's right bearing against the glyph's advance in whole pixels, as the
// font engine keeps a glyph's box. A grapheme fits on a line only with it. An emoji's picture is
// scaled to its advance.
qint64 inkPastAdvance(const QFont& font, const QString& text, const LinePieces& line, size_t k) {
  if (hasEmoji(text.mid(k > 0 ? line.ends[k - 1] : 0, line.ends[k] - (k > 0 ? line.ends[k - 1] : 0))))
    return 0;
  const auto piece = std::upper_bound(line.starts.begin(), line.starts.end(), k) - 1;
  const size_t start = *piece;
  const size_t end = piece + 1 != line.starts.end() ? *(piece + 1) : line.ends.size();
  const qsizetype from = start > 0 ? line.ends[start - 1] : 0;
  const std::shared_ptr<const KeptLine> laid = keptLine(font, text.mid(from, line.ends[end - 1] - from));
  qsizetype last = line.ends[k] - 1;
  if (text.at(last).isLowSurrogate() && last > from) --last;
  const QList<QGlyphRun> runs = laid->layout.glyphRuns(int(last - from), 1);
  if (runs.isEmpty() || runs.first().glyphIndexes().isEmpty()) return 0;
  const QRawFont raw = runs.first().rawFont();
  const quint32 glyph = runs.first().glyphIndexes().first();
  const QList<QPointF> advances = raw.advancesForGlyphIndexes(QList<quint32>{glyph});
  if (advances.isEmpty()) return 0;
  const QRectF box = raw.boundingRect(glyph);
  const qreal bearing = std::round(advances.first().x()) - (box.x() + box.width());
  return bearing < 0 ? sixtyFourths(-bearing) : 0;
}

// Where a text with emoji wrapped anywhere at `room` (1/64 of a pixel) breaks, as Qt breaks it:
// the first line takes every grapheme that still fits with the ink it reaches past its advance
// (white space after it hangs at its end), the second starts at the next that is not white space.
// Wrapped `atWords` (lineWrap), the break moves back to the last place a line may break (after
// white space, between ideographs), where there is one after the first grapheme. The grapheme the
// second line starts at (the count when it all fits one line); none where the text takes more
// than two lines.
std::optional<size_t> twoLineBreak(const QFont& font, const QString& text, const LinePieces& line,
                                   qint64 room, bool atWords) {
  const size_t count = line.ends.size();
  auto white = [&](size_t k) { return text.at(k > 0 ? line.ends[k - 1] : 0).isSpace(); };
  auto fits = [&](size_t k, qint64 from) {
    const qint64 reach = line.reach[k] - from;
    if (reach > room) return false;
    // Only a grapheme near the edge can be pushed past it by its ink.
    return reach + 64 * qint64(std::ceil(QFontMetricsF(font).height())) <= room ||
           reach + inkPastAdvance(font, text, line, k) <= room;
  };
  size_t breakAt = 0;
  for (size_t k = 0; k < count; ++k) {
    if (white(k)) continue;
    if (k > 0 && !fits(k, 0)) break;
    breakAt = k + 1;
  }
  if (breakAt == 0) return std::nullopt;
  while (breakAt < count && white(breakAt)) ++breakAt;
  if (atWords && breakAt < count) {
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    size_t at = breakAt;
    for (; at > 0; --at) {
      breaks.setPosition(line.ends[at - 1]);
      if (breaks.isAtBoundary()) break;
    }
    if (at > 0) breakAt = at;
  }
  const qint64 secondStart = line.reach[breakAt - 1];
  for (size_t k = breakAt; k < count; ++k)
    if (!white(k) && !fits(k, secondStart)) return std::nullopt;
  return breakAt;
}

struct BreakKey {
  QFont font;
  QString text;
  qint64 room = 0;
  bool atWords = false;
  friend bool operator==(const BreakKey& a, const BreakKey& b) {
    return a.room == b.room && a.atWords == b.atWords && a.text == b.text && a.font == b.font;
  }
  friend size_t qHash(const BreakKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.font, key.text, key.room, key.atWords);
  }
};

}  // namespace

std::optional<qsizetype> wrappedBreak(const QFont& font, const QString& text, double width, bool atWords) {
  const std::shared_ptr<const LinePieces> line = linePieces(font, text);
  if (line == nullptr || line->ends.empty()) return std::nullopt;
  const std::optional<size_t> at = twoLineBreak(font, text, *line, qint64(std::floor(width * 64)), atWords);
  if (!at) return std::nullopt;
  return *at > 0 ? line->ends[*at - 1] : 0;
}

namespace {

// drawMeasuredText, its two lines wrapped by lineWrap `atWords`.
bool drawMeasured(QPainter* painter, const QRectF& area, int flags, const QString& text, bool atWords) {
  const bool wrapped = flags & Qt::TextWrapAnywhere;
  if ((wrapped == bool(flags & Qt::TextSingleLine)) ||
      (wrapped && (!(flags & Qt::TextDontClip) ||
                   (flags & (Qt::AlignRight | Qt::AlignHCenter | Qt::AlignVCenter | Qt::AlignBottom)))) ||
      !plainLine(painter, (flags & ~Qt::TextWrapAnywhere) | Qt::TextSingleLine, text) ||
      painter->pen().style() == Qt::NoPen)
    return false;
  const QFont font = painter->font();
  const std::shared_ptr<const LinePieces> line = linePieces(font, text);
  if (line == nullptr || line->ends.empty()) return false;
  const size_t count = line->ends.size();
  if (!wrapped) {
    // As drawText places one line: its advance aligned in the area, clipped to the area where its
    // inked part reaches out of it and the flags clip.
    const PiecedLine whole = piecesOf(font, text, *line, 0, count, count);
    const qreal height = whole.ascent + whole.descent;
    qreal yoff = 0;
    if (flags & Qt::AlignBottom)
      yoff = area.height() - height;
    else if (flags & Qt::AlignVCenter)
      yoff = (area.height() - height) / 2;
    const std::optional<LineMeasure> measure = measuredLine(font, text);
    if (!measure) return false;
    const qreal advance = qreal(measure->width) / 64;
    const qreal inked = qreal(measure->inked) / 64;
    qreal boundsX = 0;
    qreal xoff = 0;
    if (flags & Qt::AlignRight) {
      boundsX = area.width() - inked;
      xoff = area.width() - advance;
    } else if (flags & Qt::AlignHCenter) {
      boundsX = (area.width() - inked) / 2;
      xoff = (area.width() - advance) / 2;
    }
    const QRectF bounds(area.x() + boundsX, area.y() + yoff, inked, height);
    const bool clip = !(flags & Qt::TextDontClip) && !area.contains(bounds);
    if (clip) {
      painter->save();
      painter->setClipRect(area, Qt::IntersectClip);
    }
    drawPieces(painter, whole, area.x() + xoff, area.y() + yoff);
    if (clip) painter->restore();
    return true;
  }
  // Wrapped anywhere (or at words), as Qt wraps; more than two lines are left to Qt.
  thread_local QCache<BreakKey, std::optional<size_t>> breaks(4096);
  const BreakKey key{font, text, qint64(std::floor(area.width() * 64)), atWords};
  std::optional<size_t> found;
  if (const auto* kept = breaks.object(key)) {
    found = *kept;
  } else {
    found = twoLineBreak(font, text, *line, key.room, key.atWords);
    breaks.insert(key, new std::optional<size_t>(found));
  }
  if (!found) return false;
  const size_t breakAt = *found;
  if (breakAt == count) {
    drawPieces(painter, piecesOf(font, text, *line, 0, count, count), area.x(), area.y());
    return true;
  }
  // Qt makes a line as high as the runs of one script it touches (their highest and deepest
  // fonts), each laid out whole before the text is wrapped: a run that spans the break counts on
  // both lines.
  PiecedLine firstLine = piecesOf(font, text, *line, 0, breakAt, breakAt);
  PiecedLine secondLine = piecesOf(font, text, *line, breakAt, count, breakAt);
  if (!firstLine.broken || !secondLine.broken) return false;
  const std::vector<std::pair<qsizetype, qsizetype>> runs = scriptRuns(text);
  auto extentOver = [&](PiecedLine& on, qsizetype from, qsizetype to) {
    on.ascent = on.descent = 0;
    for (const auto& [start, end] : runs) {
      if (end <= from || start >= to) continue;
      const LineExtent run = lineExtent(font, text.mid(start, end - start));
      on.ascent = std::max(on.ascent, run.ascent);
      on.descent = std::max(on.descent, run.descent);
    }
  };
  extentOver(firstLine, 0, line->ends[breakAt - 1]);
  extentOver(secondLine, line->ends[breakAt - 1], text.size());
  drawPieces(painter, firstLine, area.x(), area.y());
  const qreal leading = QFontMetricsF(font).leading();
  drawPieces(painter, secondLine, area.x(),
             area.y() + std::ceil(firstLine.ascent + firstLine.descent + leading));
  return true;
}

}  // namespace

bool drawMeasuredText(QPainter* painter, const QRectF& area, int flags, const QString& text) {
  return drawMeasured(painter, area, flags, text, false);
}

void drawKeptText(QPainter* painter, const QRectF& area, int flags, const QString& text) {
  if (text.isEmpty() || area.isEmpty()) return;
  if (!hasEmoji(text)) {
    if (painter->pen().style() != Qt::NoPen && plainLine(painter, flags, text)) {
      drawPlainLine(painter, area, flags, text);
      return;
    }
    // A card's two lines: laid out again on every paint, they were most of what drawing it cost.
    if (painter->pen().style() != Qt::NoPen && plainWrapped(painter, flags, text)) {
      drawWrappedLines(painter, area, flags,
                       flags & Qt::TextWrapAnywhere ? QTextOption::WrapAnywhere : QTextOption::WordWrap,
                       text);
      return;
    }
    painter->drawText(area, flags, text);
    return;
  }
  // Drawn from its kept pieces straight onto the painter's device: the same pixels as drawText. A
  // picture drawn on a transparent ground and copied would blend the glyphs' edges without the
  // device's gamma (bolder dark text, fainter light text).
  if (painter->transform().type() <= QTransform::TxTranslate && drawMeasuredText(painter, area, flags, text))
    return;
  painter->drawText(area, flags, text);
}

void drawWrappedText(QPainter* painter, const QRectF& area, const QString& text) {
  if (text.isEmpty() || area.isEmpty() || painter->pen().style() == Qt::NoPen) return;
  const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextDontClip;
  if (hasEmoji(text) && painter->transform().type() <= QTransform::TxTranslate &&
      drawMeasured(painter, area, flags, text, true))
    return;
  drawWrappedLines(painter, area, flags, lineWrap, text);
}

}  // namespace kit
