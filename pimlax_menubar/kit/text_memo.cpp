#include "kit/text_memo.h"

#include <QCache>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QSet>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "unicode/emoji.h"
#include "unicode/graphemes.h"

namespace kit {

namespace {

// Where each grapheme of `text` ends: Unicode's, not Qt's finder's, which splits a flag that
// follows another emoji into its two letters.
std::vector<qsizetype> graphemeEnds(const QString& text) {
  const std::vector<std::size_t> found = unicode::graphemeEnds(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.constData()), size_t(text.size())));
  return {found.begin(), found.end()};
}

// Where Qt's own finder ends each grapheme, as Qt cuts and wraps a text.
std::vector<qsizetype> qtGraphemeEnds(const QString& text) {
  std::vector<qsizetype> ends;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) ends.push_back(at);
  return ends;
}

}  // namespace

bool hasEmoji(const QString& text) {
  return unicode::drawnAsEmoji(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.constData()), size_t(text.size())));
}

QStringList graphemes(const QString& text) {
  QStringList out;
  qsizetype from = 0;
  for (const qsizetype end : graphemeEnds(text)) {
    out.append(text.mid(from, end - from));
    from = end;
  }
  return out;
}

EmojiApart emojiApart(const QString& text) {
  QStringList emoji;
  QString rest;
  for (const QString& grapheme : graphemes(distinctGraphemes(text))) {
    if (hasEmoji(grapheme))
      emoji.append(grapheme);
    else
      rest += grapheme;
  }
  emoji.sort();
  return {emoji.join(QString()), rest};
}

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

namespace {

// A text laid out on one line: where each grapheme ends and how far the line reaches there, in
// 1/64 of a pixel as Qt sums advances. Qt cuts a text by adding up the advances of the glyphs of
// each grapheme; where every grapheme is one glyph of its own, left to right, those are the
// distances between the grapheme boundaries on the line.
struct Advances : LinePieces {
  bool exact = false;
  qint64 ellipsis = 0;  // "…" in the font's own first face, as Qt cuts with it
};

}  // namespace

qint64 sixtyFourths(qreal value) { return qint64(std::llround(value * 64)); }

namespace {

// What Qt puts in place of a cut, as wide as it measures it: none where the first face lacks "…"
// (Qt then takes "..." or another face's).
std::optional<qint64> ellipsisWidth(const QFont& font) {
  thread_local QHash<QFont, std::optional<qint64>> ellipses;
  if (auto found = ellipses.constFind(font); found != ellipses.cend()) return found.value();
  std::optional<qint64> width;
  const QRawFont raw = QRawFont::fromFont(font);
  const QList<quint32> glyphs = raw.glyphIndexesForString(QString(QChar(0x2026)));
  if (raw.isValid() && glyphs.size() == 1 && glyphs.front() != 0) {
    const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
    if (advances.size() == 1) width = sixtyFourths(advances.front().x());
  }
  if (ellipses.size() > 256) ellipses.clear();
  ellipses.insert(font, width);
  return width;
}

// Whether Qt measures and cuts at the grapheme by its advance alone: not so for a character of a
// right-to-left script or one that joins its neighbours (Qt adds a joiner at such a cut), a
// control, a format character or a mark outside an emoji's sequence.
bool plainGrapheme(const QString& text, qsizetype from, qsizetype end) {
  const QStringView grapheme = QStringView(text).mid(from, end - from);
  const bool emoji = hasEmoji(grapheme.toString());
  if (!emoji && QStringView(grapheme).toUcs4().size() != 1) return false;
  for (qsizetype at = 0; at < grapheme.size(); ++at) {
    const QChar c = grapheme[at];
    switch (c.direction()) {
      case QChar::DirR:
      case QChar::DirAL:
      case QChar::DirAN:
      case QChar::DirRLE:
      case QChar::DirRLO:
      case QChar::DirLRE:
      case QChar::DirLRO:
      case QChar::DirPDF:
      case QChar::DirLRI:
      case QChar::DirRLI:
      case QChar::DirFSI:
      case QChar::DirPDI:
        return false;
      default:
        break;
    }
    const bool inside = at > 0 && at + 1 < grapheme.size();
    if (c == QChar(0x200D)) {
      if (!inside) return false;
      continue;
    }
    if (c.joiningType() != QChar::Joining_None && c.joiningType() != QChar::Joining_Transparent) return false;
    switch (c.category()) {
      case QChar::Other_Control:
      case QChar::Other_Format:
      case QChar::Separator_Line:
      case QChar::Separator_Paragraph:
        return false;
      case QChar::Mark_NonSpacing:
      case QChar::Mark_SpacingCombining:
      case QChar::Mark_Enclosing:
        if (!emoji || at == 0) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// One line's text laid out alone: how far it reaches at the end of each of its characters (left
// at 0 within a surrogate pair), or none where the text does not fit one line. With `glyphs`, its
// glyphs counted there.
std::optional<std::vector<qint64>> layOut(const QFont& font, const QString& text,
                                          qsizetype* glyphs = nullptr) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (!line.isValid()) return std::nullopt;
  line.setLineWidth(1e6);
  layout.endLayout();
  if (layout.lineCount() != 1 || line.textLength() + line.textStart() < text.size()) return std::nullopt;
  std::vector<qint64> reach(size_t(text.size()), 0);
  for (qsizetype at = 0; at < text.size(); ++at)
    if (!text.at(at).isHighSurrogate() || at + 1 == text.size())
      reach[size_t(at)] = sixtyFourths(line.cursorToX(int(at + 1)));
  if (glyphs != nullptr) {
    *glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) *glyphs += run.glyphIndexes().size();
  }
  return reach;
}

// A run of a text without emoji, laid out alone and kept: names repeat their runs between emoji.
// None where a glyph stands for several characters (a ligature, whose advance Qt gives the first
// alone): such a text is cut by Qt. Its glyphs are counted once per run, not per text.
std::optional<std::vector<qint64>> runReach(const QFont& font, const QString& run) {
  thread_local QCache<TextKey, std::optional<std::vector<qint64>>> runReaches(64 * 1024);
  const TextKey key{font, run};
  if (const auto* found = runReaches.object(key)) return *found;
  qsizetype glyphs = 0;
  std::optional<std::vector<qint64>> reach = layOut(font, run, &glyphs);
  if (reach && glyphs != run.toUcs4().size()) reach.reset();
  runReaches.insert(key, new std::optional<std::vector<qint64>>(reach), std::max<qsizetype>(1, run.size()));
  return reach;
}

// An emoji's advance, laid out alone (kept per font: a name repeats a few emoji, and each shaping
// decodes each emoji's picture).
std::optional<qint64> emojiAdvance(const QFont& font, const QString& grapheme) {
  thread_local TextMemo<std::optional<qint64>> emojiAdvances;
  return emojiAdvances.get({font, grapheme}, [&]() -> std::optional<qint64> {
    const auto reach = layOut(font, grapheme);
    if (!reach || reach->empty()) return std::nullopt;
    return reach->back();
  });
}

// How far a line of `text` reaches at each grapheme's end, measured without shaping its emoji in
// their places: Qt shapes each run of one font on its own, so a line's advances are those of its
// runs between emoji laid out alone and of each emoji laid out alone. An emoji is a face of its own
// (no kerning or ligature with its neighbours) and its sequence one cluster.
Advances measureAdvances(const QFont& font, const QString& text) {
  Advances measured;
  const std::optional<qint64> ellipsis = ellipsisWidth(font);
  if (!ellipsis || text.isEmpty()) return measured;
  measured.ellipsis = *ellipsis;
  measured.ends = graphemeEnds(text);
  // Where Qt's finder splits a grapheme (a flag after another emoji), Qt cuts and wraps the text
  // inside it, while it shapes it whole: such a text is left to Qt.
  if (measured.ends != qtGraphemeEnds(text)) return measured;
  // The emoji font pairs regional indicators by its own ligatures, not by graphemes: in a row of
  // three or more (🇯🇯🇵) it may pair them otherwise than they are split, and only Qt, shaping the
  // row whole, draws them so.
  int indicators = 0;
  for (qsizetype at = 0; at + 1 < text.size(); ++at) {
    const bool indicator = text.at(at) == QChar(0xD83C) && text.at(at + 1).unicode() >= 0xDDE6 &&
                           text.at(at + 1).unicode() <= 0xDDFF;
    indicators = indicator ? indicators + 1 : (text.at(at).isLowSurrogate() ? indicators : 0);
    if (indicators >= 3) return measured;
  }
  measured.reach.reserve(measured.ends.size());
  qint64 base = 0;
  size_t runFirst = 0;  // the first grapheme of the run not yet measured
  // The graphemes [runFirst, upTo) are a run without emoji: laid out and added.
  auto addRun = [&](size_t upTo) {
    if (upTo == runFirst) return true;
    const qsizetype from = runFirst > 0 ? measured.ends[runFirst - 1] : 0;
    const QString run = text.mid(from, measured.ends[upTo - 1] - from);
    const auto reach = runReach(font, run);
    if (!reach) return false;
    measured.starts.push_back(runFirst);
    for (size_t k = runFirst; k < upTo; ++k)
      measured.reach.push_back(base + (*reach)[size_t(measured.ends[k] - from - 1)]);
    base = measured.reach.back();
    runFirst = upTo;
    return true;
  };
  qsizetype from = 0;
  for (size_t k = 0; k < measured.ends.size(); ++k) {
    const qsizetype end = measured.ends[k];
    if (!plainGrapheme(text, from, end)) return measured;
    const QString grapheme = text.mid(from, end - from);
    from = end;
    if (!hasEmoji(grapheme)) continue;
    if (!addRun(k)) return measured;
    const std::optional<qint64> advance = emojiAdvance(font, grapheme);
    if (!advance) return measured;
    base += *advance;
    measured.starts.push_back(k);
    measured.reach.push_back(base);
    runFirst = k + 1;
  }
  if (!addRun(measured.ends.size())) return measured;
  for (size_t k = 1; k < measured.reach.size(); ++k)
    if (measured.reach[k] < measured.reach[k - 1]) return measured;
  measured.exact = true;
  return measured;
}

// The text's advances, kept: bounded by graphemes kept (a megabyte or two), not by texts, as a
// text may be long.
std::shared_ptr<const Advances> keptAdvances(const QFont& font, const QString& text) {
  thread_local QCache<TextKey, std::shared_ptr<const Advances>> advances(64 * 1024);
  const TextKey key{font, text};
  if (const auto* found = advances.object(key)) return *found;
  auto made = std::make_shared<const Advances>(measureAdvances(font, text));
  advances.insert(key, new std::shared_ptr<const Advances>(made),
                  qsizetype(std::max<size_t>(1, made->ends.size())));
  return made;
}

// Qt's cut of a text whose graphemes it measures as `measured` says.
QString cutByAdvances(const QString& text, const Advances& measured, Qt::TextElideMode mode, qint64 width) {
  const size_t count = measured.ends.size();
  if (mode == Qt::ElideNone || measured.reach.back() <= width || text.size() <= 1) return text;
  const qint64 available = width - measured.ellipsis;
  if (available < 0) return {};
  const QString ellipsis(QChar(0x2026));
  auto advance = [&](size_t k) { return measured.reach[k] - (k > 0 ? measured.reach[k - 1] : 0); };
  auto start = [&](size_t k) { return k > 0 ? measured.ends[k - 1] : qsizetype(0); };
  switch (mode) {
    case Qt::ElideRight: {
      // Graphemes from the left while they fit; the one that did not is left out too.
      qint64 reached = 0;
      size_t next = 0;
      do reached += advance(next++);
      while (next < count && reached < available);
      return text.left(start(next - 1)) + ellipsis;
    }
    case Qt::ElideLeft: {
      qint64 reached = 0;
      size_t next = count;
      do reached += advance(--next);
      while (start(next) > 0 && reached < available);
      return ellipsis + text.mid(measured.ends[next]);
    }
    case Qt::ElideMiddle: {
      // A grapheme from each end in turn, until both together no longer fit.
      qint64 left = 0;
      qint64 right = 0;
      size_t nextLeft = 0;
      size_t nextRight = count;
      size_t leftPos = 0;
      size_t rightPos = count;
      do {
        leftPos = nextLeft;
        rightPos = nextRight;
        left += advance(nextLeft++);
        right += advance(--nextRight);
      } while (nextLeft < count && start(nextRight) > 0 && left + right < available);
      return text.left(start(leftPos)) + ellipsis + text.mid(start(rightPos));
    }
    case Qt::ElideNone:
      break;
  }
  return text;
}

}  // namespace

namespace {

QString measureWindow(const QFont& font, const QString& text, Qt::TextElideMode mode, double width);

}  // namespace

QString elisionWindow(const QFont& font, const QString& text, Qt::TextElideMode mode, double width) {
  if (mode == Qt::ElideNone || !hasEmoji(text)) return text;
  // A card asks for the same window to cut its two lines and to measure their height: each finding
  // shapes (and decodes) the head several times.
  thread_local TextMemo<QString> windows;
  return windows.get({font, text, std::llround(width * 64), 0, int(mode)},
                     [&] { return measureWindow(font, text, mode, width); });
}

namespace {

// A grapheme's advance laid out alone in `font`.
double aloneWidth(const QFont& font, const QString& grapheme) {
  thread_local TextMemo<double> aloneWidths;
  return aloneWidths.get({font, grapheme}, [&] { return QFontMetricsF(font).horizontalAdvance(grapheme); });
}

QString measureWindow(const QFont& font, const QString& text, Qt::TextElideMode mode, double width) {
  const QFontMetricsF metrics(font);
  // Past the width by more than the ellipsis and a glyph: the cut falls well before the window's
  // edge, where shaping is as it is in the whole text.
  const double enough = width + 2 * metrics.height();
  if (const std::shared_ptr<const Advances> measured = keptAdvances(font, text); measured->exact) {
    // Measured without shaping: the head (or tail) of whole graphemes just wider than `enough`.
    const std::vector<qint64>& reach = measured->reach;
    const qint64 total = reach.back();
    const qint64 past = sixtyFourths(enough);
    const size_t count = reach.size();
    auto head = [&](bool fromEnd) -> QString {
      for (size_t taken = 1; 2 * taken < count; ++taken) {
        const qint64 wide = fromEnd ? total - reach[count - taken - 1] : reach[taken - 1];
        if (wide > past)
          return fromEnd ? text.mid(measured->ends[count - taken - 1]) : text.left(measured->ends[taken - 1]);
      }
      return {};
    };
    QString left;
    QString right;
    if (mode != Qt::ElideLeft) left = head(false);
    if (mode != Qt::ElideRight) right = head(true);
    if (mode == Qt::ElideRight) return left.isEmpty() ? text : left;
    if (mode == Qt::ElideLeft) return right.isEmpty() ? text : right;
    return left.isEmpty() || right.isEmpty() ? text : left + right;
  }
  const std::vector<qsizetype> ends = graphemeEnds(text);
  const qsizetype count = qsizetype(ends.size());
  // A head (or tail) of whole graphemes wider than `enough`, found from a guess by doubling; none
  // before it reaches half of the text.
  auto head = [&](bool fromEnd) -> QString {
    // The first guess: as many graphemes as reach past `enough` by a line height, each as wide as
    // it is alone (kept per font: names repeat a few emoji); doubled while the head, shaped, is not
    // wide enough. Shaped once, mostly, rather than at each doubling from a short guess.
    qsizetype guess = 0;
    for (double reach = 0; reach <= enough + metrics.height() && 2 * guess < count; ++guess) {
      const qsizetype at = fromEnd ? count - 1 - guess : guess;
      const qsizetype start = at > 0 ? ends[size_t(at - 1)] : 0;
      reach += aloneWidth(font, text.mid(start, ends[size_t(at)] - start));
    }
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

QString elidedAt(const QFont& font, const QString& text, Qt::TextElideMode mode, qint64 width64) {
  if (mode != Qt::ElideNone && hasEmoji(text)) {
    const std::shared_ptr<const Advances> measured = keptAdvances(font, text);
    if (measured->exact) return cutByAdvances(text, *measured, mode, width64);
  }
  return QFontMetricsF(font).elidedText(text, mode, qreal(width64) / 64);
}

std::shared_ptr<const LinePieces> linePieces(const QFont& font, const QString& text) {
  if (!hasEmoji(text)) return nullptr;
  std::shared_ptr<const Advances> measured = keptAdvances(font, text);
  if (!measured->exact) return nullptr;
  return std::shared_ptr<const LinePieces>(measured, measured.get());
}

std::optional<LineMeasure> measuredLine(const QFont& font, const QString& text) {
  const std::shared_ptr<const LinePieces> measured = linePieces(font, text);
  if (measured == nullptr) return std::nullopt;
  LineMeasure line;
  qint64 previous = 0;
  qint64 spaces = 0;  // the white space just before: a line is not broken inside it
  qsizetype from = 0;
  for (size_t k = 0; k < measured->reach.size(); ++k) {
    const qint64 advance = measured->reach[k] - previous;
    previous = measured->reach[k];
    const bool white = text.at(from).isSpace();
    from = measured->ends[k];
    if (white) {
      spaces += advance;
      line.widest = std::max(line.widest, spaces);
      continue;
    }
    line.widest = std::max(line.widest, spaces + advance);
    spaces = 0;
    line.inked = previous;
  }
  line.width = previous;
  return line;
}

QString elidedText(const QFont& font, const QString& text, Qt::TextElideMode mode, double width) {
  // As QFontMetricsF takes the width: whole 64ths of a pixel, cut towards zero.
  const qint64 width64 = qint64(width * 64);
  thread_local TextMemo<QString> cuts;
  return cuts.get({font, text, width64, 0, int(mode)},
                  [&] { return elidedAt(font, elisionWindow(font, text, mode, width), mode, width64); });
}

}  // namespace kit
