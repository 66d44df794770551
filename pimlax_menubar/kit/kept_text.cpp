#include "kit/kept_text.h"

#include <QCache>
#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QTextLayout>

#include <cmath>

#include "kit/text_memo.h"

namespace kit {

namespace {

struct PictureKey {
  QFont font;
  QString text;
  int width = 0;  // in 1/64 of a logical pixel, as the offsets
  int height = 0;
  int offsetX = 0;
  int offsetY = 0;
  int flags = 0;
  QRgb ink = 0;
  int ratio = 0;  // the device pixel ratio in 1/64
  int hints = 0;
  int direction = 0;

  friend bool operator==(const PictureKey& a, const PictureKey& b) {
    return a.width == b.width && a.height == b.height && a.offsetX == b.offsetX && a.offsetY == b.offsetY &&
           a.flags == b.flags && a.ink == b.ink && a.ratio == b.ratio && a.hints == b.hints &&
           a.direction == b.direction && a.text == b.text && a.font == b.font;
  }
  friend size_t qHash(const PictureKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.font, key.text, key.width, key.height, key.offsetX, key.offsetY, key.flags,
                      key.ink, key.ratio);
  }
};

int sixtyFourths(double value) { return int(std::lround(value * 64)); }

// Pictures larger than this are drawn directly: a paragraph is not a name.
constexpr double largestPicture = 512.0 * 1024;
constexpr qsizetype keptKiB = 6 * 1024;

}  // namespace

double keptWidth(const QFont& font, const QString& text) {
  thread_local TextMemo<double> kept;
  return kept.get({font, text, 0, -1}, [&] {
    // A text with emoji from its graphemes' advances: shaping it decodes each emoji's picture.
    if (const std::optional<LineMeasure> line = measuredLine(font, text)) return double(line->width) / 64;
    return QFontMetricsF(font).horizontalAdvance(text);
  });
}

QString keptElidedText(const QFont& font, const QString& text, Qt::TextElideMode mode, double width) {
  thread_local TextMemo<QString> kept;
  return kept.get({font, text, sixtyFourths(width), -1, int(mode)}, [&] {
    // As QFontMetricsF takes the width: whole 64ths of a pixel, cut towards zero.
    return elidedAt(font, elisionWindow(font, text, mode, width), mode, qint64(width * 64));
  });
}

namespace {

// A line of text laid out (shaped) once, as QPainter::drawText lays out a single line: its
// characters that break or tab read as spaces, left to right, as wide as it reaches.
struct KeptLine {
  QTextLayout layout;
  qreal height = 0;
  qreal width = 0;
  qreal advance = 0;

  KeptLine(const QString& text, const QFont& font) : layout(text, font) {
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
      line.setLineWidth(0x01000000);
      line.setPosition(QPointF(0, 0));
      height = line.ascent() + line.descent();
      width = line.naturalTextWidth();
      advance = line.horizontalAdvance();
    }
    // The whole text is one line: a second would be empty.
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
  }
};

struct LineKey {
  QFont font;
  QString text;
  friend bool operator==(const LineKey& a, const LineKey& b) { return a.text == b.text && a.font == b.font; }
  friend size_t qHash(const LineKey& key, size_t seed = 0) { return qHashMulti(seed, key.font, key.text); }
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

void drawPlainLine(QPainter* painter, const QRectF& area, int flags, const QString& text) {
  thread_local QCache<LineKey, KeptLine> kept(2048);
  QString line = text;
  for (QChar& c : line)
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
  const LineKey key{painter->font(), line};
  KeptLine* laid = kept.object(key);
  if (laid == nullptr) {
    laid = new KeptLine(line, painter->font());
    kept.insert(key, laid);
  }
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

}  // namespace

void drawKeptText(QPainter* painter, const QRectF& area, int flags, const QString& text) {
  if (text.isEmpty() || area.isEmpty()) return;
  if (!hasEmoji(text)) {
    if (painter->pen().style() != Qt::NoPen && plainLine(painter, flags, text)) {
      drawPlainLine(painter, area, flags, text);
      return;
    }
    painter->drawText(area, flags, text);
    return;
  }
  const QPen pen = painter->pen();
  const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
  if (painter->transform().type() > QTransform::TxTranslate || pen.style() == Qt::NoPen ||
      pen.brush().style() != Qt::SolidPattern ||
      area.width() * area.height() * ratio * ratio > largestPicture) {
    painter->drawText(area, flags, text);
    return;
  }
  const QFont font = painter->font();
  // A line let out of its area by its flags may reach anywhere: drawn directly (the callers cut
  // their lines to the area first).
  if ((flags & Qt::TextDontClip) && !(flags & Qt::TextWrapAnywhere) &&
      keptWidth(font, text) > area.width() + 1) {
    painter->drawText(area, flags, text);
    return;
  }
  // Room for glyphs that reach out of the line (tails of a fallback font, an emoji wider than its
  // advance) where the flags do not clip them.
  const double fontHeight = QFontMetricsF(font).height();
  const double pad = std::ceil(fontHeight / 2) + 2;
  // The picture is copied to whole device pixels: the text is drawn in it where it would fall within
  // its first pixel, as painted directly.
  const QPointF device = painter->transform().map(area.topLeft());
  const QPointF within(device.x() - std::floor(device.x()), device.y() - std::floor(device.y()));
  PictureKey key{font,
                 text,
                 sixtyFourths(area.width()),
                 sixtyFourths(area.height()),
                 sixtyFourths(within.x()),
                 sixtyFourths(within.y()),
                 flags,
                 pen.color().rgba(),
                 sixtyFourths(ratio),
                 int(painter->renderHints()),
                 int(painter->layoutDirection())};
  static QCache<PictureKey, QPixmap> pictures(keptKiB);
  QPixmap* picture = pictures.object(key);
  if (picture == nullptr) {
    const QSizeF size(area.width() + 2 * pad + 1, area.height() + 2 * pad + 1);
    auto* made = new QPixmap((size * ratio).toSize());
    made->setDevicePixelRatio(ratio);
    made->fill(Qt::transparent);
    {
      QPainter p(made);
      p.setRenderHints(painter->renderHints());
      p.setLayoutDirection(painter->layoutDirection());
      p.setFont(font);
      p.setPen(pen);
      p.drawText(QRectF(QPointF(pad, pad) + within, area.size()), flags, text);
    }
    const qsizetype cost = std::max<qsizetype>(1, qsizetype(made->width()) * made->height() * 4 / 1024);
    picture = made;
    if (!pictures.insert(key, made, cost)) {
      // Larger than the whole cache: drawn directly (the cache has deleted it).
      painter->drawText(area, flags, text);
      return;
    }
  }
  painter->drawPixmap(area.topLeft() - within - QPointF(pad, pad), *picture);
}

}  // namespace kit
