/*
 * Fades a widget through one opacity effect, made at the first value below 1, reused for later
 * ones and deleted by Qt at 1.
 */
#include "kit/opacity.h"

#include <QGraphicsOpacityEffect>
#include <QWidget>

namespace kit {

void setOpacity(QWidget* widget, double opacity) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (opacity >= 1) {
    if (effect) widget->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

}  // namespace kit
