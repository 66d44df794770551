/*
 * Shows a page's name and, when there is one, its argument, centred between two equal stretches.
 * The constructor takes its object name from objectNameFor(), so other code can work out the same
 * name and find the widget by it.
 */
#include "shell/placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/text.h"

namespace shell {

// An empty argument adds no colon: "ConfigDetail" alone stays "ConfigDetail".
QString Placeholder::objectNameFor(const QString& name, const QString& argument) {
  return argument.isEmpty() ? name : name + QLatin1Char(':') + argument;
}

Placeholder::Placeholder(const QString& name, const QString& argument, QWidget* parent) : QWidget(parent) {
  setObjectName(objectNameFor(name, argument));
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  auto* title = new QLabel(this);
  kit::setPlainText(title, name);
  title->setFont(kit::font(kit::FontRole::title3, QFont::DemiBold));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  // Without an argument there is no second label, so the name alone is centred.
  if (!argument.isEmpty()) {
    auto* detail = new QLabel(this);
    kit::setPlainText(detail, argument);
    detail->setAlignment(Qt::AlignCenter);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    kit::setTextColour(detail, kit::ColourRole::secondary, kit::colour(kit::ColourRole::secondary, this));
    column->addWidget(detail);
  }
  column->addStretch(1);
}

}  // namespace shell
