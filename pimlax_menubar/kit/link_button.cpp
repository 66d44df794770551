/*
 * Keeps a push button's style sheet in step with its palette: the constructor and each palette or
 * enabled change run restyle, which writes the current link colour into the sheet.
 */
#include "kit/link_button.h"

#include <QEvent>

#include "kit/text.h"

namespace kit {

LinkButton::LinkButton(QWidget* parent) : QPushButton(parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  restyle();
}

void LinkButton::setLinkText(const QString& text) { setButtonText(this, text); }

void LinkButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) restyle();
}

void LinkButton::restyle() {
  const QColor link = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Link);
  const QString style = QStringLiteral(
                            "QPushButton { border: none; padding: 0; text-align: left; color: %1; }"
                            "QPushButton:hover { text-decoration: underline; }")
                            .arg(link.name());
  // Setting a style sheet can itself send a palette change back through changeEvent; skipping an
  // equal sheet ends that loop.
  if (styleSheet() != style) setStyleSheet(style);
}

}  // namespace kit
