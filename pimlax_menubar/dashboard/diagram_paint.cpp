#include "dashboard/diagram_paint.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

#include "kit/icons.h"
#include "kit/middle_cut.h"
#include "kit/text_drawing.h"

namespace dashboard {

QColor withOpacity(QColor colour, double opacity) {
  colour.setAlphaF(float(colour.alphaF() * opacity));
  return colour;
}

QString figure2(double value) {
  QString text = QString::number(value, 'f', 2);
  while (text.contains(QLatin1Char('.')) &&
         (text.endsWith(QLatin1Char('0')) || text.endsWith(QLatin1Char('.'))))
    text.chop(1);
  return text;
}

// Below this a figure or name is no longer read; the box is then too small for any text.
constexpr double smallestPoints = 6;

QFont fittedFont(QFont font, const QString& text, double width, double least) {
  const double full = font.pointSizeF();
  double size = full;
  while (size > full * least && kit::keptWidth(font, text) > width) {
    size = std::max(size - 0.5, full * least);
    font.setPointSizeF(size);
  }
  return font;
}

QString drawFittedText(QPainter& painter, const QRectF& box, Qt::Alignment align, QFont font,
                       const QString& text, double least, Qt::TextElideMode elide) {
  font = fittedFont(font, text, box.width(), least);
  // A line taller than its box loses its glyphs' tops and tails: it shrinks until it fits, as drawn
  // (in every font its text falls back to), whatever the least size for its width.
  while (font.pointSizeF() > smallestPoints && kit::lineHeight(font, text) > box.height() + 0.5)
    font.setPointSizeF(std::max(font.pointSizeF() - 0.5, smallestPoints));
  painter.setFont(font);
  // Measured, cut and drawn from what was kept: the cards repaint the same names on every change.
  const QString shown = kit::cutToWidth(font, text, elide, box.width());
  kit::drawKeptText(&painter, box, int(align) | Qt::TextSingleLine, shown);
  return shown;
}

void drawSymbol(QPainter& painter, const QString& symbol, const QColor& colour, const QRectF& box) {
  const int side = int(std::min(box.width(), box.height()));
  if (side <= 0) return;
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  QPixmap pixmap = kit::symbolPixmap(symbol, colour, side, ratio);
  const QPointF at(box.center().x() - side / 2.0, box.center().y() - side / 2.0);
  painter.drawPixmap(QRectF(at, QSizeF(side, side)), pixmap, QRectF(pixmap.rect()));
}

QFont figureFont(double pointSize) {
  QFont font = QApplication::font();
  font.setPointSizeF(pointSize);
  font.setWeight(QFont::ExtraBold);
  return font;
}

}  // namespace dashboard
