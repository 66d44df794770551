#include "placement/gpu_label.h"

#include <QEvent>
#include <QPainter>

#include "kit/colour_roles.h"
#include "kit/icons.h"
#include "kit/text.h"

namespace placement {

namespace {
constexpr int iconGap = 6;
}

GPULabel::GPULabel(QWidget* parent) : kit::ElidedLabel(parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  place();
  tintInactive();
}

void GPULabel::tintInactive() {
  kit::setDisabledTextColour(this, kit::textColour(kit::ColourRole::secondary, kit::inheritedPalette(this)));
}

void GPULabel::setLabel(const QString& title, const QString& symbol, kit::ColourRole colour) {
  // The room before the title is the symbol's, whatever reset the margins since.
  place();
  setFullText(title);
  symbol_ = symbol;
  colour_ = colour;
  kit::setDumpProperties(this, symbol, kit::roleName(colour));
  update();
}

int GPULabel::iconSize() const { return qRound(fontMetrics().height() * 0.95); }

void GPULabel::place() {
  const QMargins wanted(iconSize() + iconGap, 0, 0, 0);
  if (contentsMargins() == wanted) return;
  setContentsMargins(wanted);
  refit();
}

void GPULabel::paintEvent(QPaintEvent* event) {
  kit::ElidedLabel::paintEvent(event);
  if (symbol_.isEmpty()) return;
  const int size = iconSize();
  QPainter painter(this);
  if (!isEnabled()) painter.setOpacity(0.45);
  const QPixmap icon = kit::symbolPixmap(symbol_, kit::colour(colour_, this), size, devicePixelRatioF());
  painter.drawPixmap(QPoint(0, (height() - size) / 2), icon);
}

void GPULabel::changeEvent(QEvent* event) {
  kit::ElidedLabel::changeEvent(event);
  // The style (a style sheet set on a widget around it) may set the margins anew as well.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) place();
  // Margins set anew from outside (a running configuration's page rebuilt around the chip) that
  // leave too little room would put the symbol over the title: the room is made again at once.
  if (event->type() == QEvent::ContentsRectChange && contentsMargins().left() < iconSize() + iconGap) place();
  if (event->type() == QEvent::PaletteChange) {
    tintInactive();
    update();
  }
}

}  // namespace placement
