/*
 * Draws a label's text over a rounded fill: the constructor sets the bold font and the margins
 * that give the fill its room, and each paint lays the fill before QLabel adds the words.
 */
#include "configurations/purple_capsule.h"

#include <QPainter>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/text.h"

namespace configurations {

PurpleCapsule::PurpleCapsule(const QString& text, double fillAlpha, int horizontal, int vertical,
                             const QString& name)
    : fillAlpha_(fillAlpha) {
  kit::setPlainText(this, text);
  setFont(kit::font(kit::FontRole::caption2, QFont::Bold));
  setContentsMargins(horizontal, vertical, horizontal, vertical);
  setObjectName(name);
}

void PurpleCapsule::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor fill = kit::colour(kit::ColourRole::llm, this);
  fill.setAlphaF(float(fillAlpha_));
  painter.setBrush(fill);
  const qreal r = height() / 2.0;
  painter.drawRoundedRect(QRectF(rect()), r, r);
  // QLabel opens its own painter on this widget, and two may not be active at once.
  painter.end();
  QLabel::paintEvent(event);
}

}  // namespace configurations
