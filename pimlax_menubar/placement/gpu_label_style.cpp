/*
 * Paints an icon to the left of an elided text, in a margin sized from the font height. A font
 * change therefore recomputes the margin and refits the text, while a palette change needs just a
 * repaint, as the icon's colour is looked up on painting.
 */
#include "placement/gpu_label_style.h"

#include <QEvent>
#include <QPainter>

#include "kit/icons.h"
#include "kit/text.h"

namespace placement {

namespace {
constexpr int iconGap = 6;
}

GPULabelStyle::GPULabelStyle(QWidget* parent) : kit::ElidedLabel(parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  place();
}

void GPULabelStyle::setLabel(const QString& title, const QString& symbol, kit::ColourRole colour) {
  setFullText(title);
  symbol_ = symbol;
  colour_ = colour;
  kit::setDumpProperties(this, symbol, kit::roleName(colour));
  update();
}

int GPULabelStyle::iconSize() const { return qRound(fontMetrics().height() * 0.95); }

void GPULabelStyle::place() {
  // The margin is kept even while the symbol is empty, so the text does not shift when one is set.
  setContentsMargins(iconSize() + iconGap, 0, 0, 0);
  refit();
}

void GPULabelStyle::paintEvent(QPaintEvent* event) {
  kit::ElidedLabel::paintEvent(event);
  if (symbol_.isEmpty()) return;
  QPainter painter(this);
  const int size = iconSize();
  const QPixmap icon = kit::symbolPixmap(symbol_, kit::colour(colour_, this), size, devicePixelRatioF());
  painter.drawPixmap(QPoint(0, (height() - size) / 2), icon);
}

void GPULabelStyle::changeEvent(QEvent* event) {
  kit::ElidedLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) place();
  if (event->type() == QEvent::PaletteChange) update();
}

}  // namespace placement
