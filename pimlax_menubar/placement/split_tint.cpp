#include "placement/split_tint.h"

#include <QPalette>
#include <QWidget>

#include "kit/text.h"

namespace placement {

void tint(QWidget* label, kit::ColourRole role, const QWidget* reference) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, kit::textColour(role, reference->palette()));
  label->setPalette(palette);
  kit::setDumpProperties(label, QString(), kit::roleName(role));
}

}  // namespace placement
