#include "kit/form_tint.h"

#include <QPalette>
#include <QWidget>

#include "kit/text.h"

void tintLabel(QWidget* label, kit::ColourRole role, const QWidget* reference) {
  const QColor shown = kit::textColour(role, reference->palette());
  QColor faded = shown;
  faded.setAlphaF(shown.alphaF() * 0.45f);
  // A disabled section dims its texts as the platform dims plain labels, yet they stay readable: a
  // disabled form still shows what it holds.
  faded = kit::readable(faded, reference->palette(), 3);
  QPalette palette = label->palette();
  palette.setColor(QPalette::Active, QPalette::WindowText, shown);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, shown);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, faded);
  label->setPalette(palette);
  kit::setDumpProperties(label, QString(), kit::roleName(role));
  label->setProperty("formTint", int(role));
}

void retint(QWidget* top) {
  for (QWidget* label : top->findChildren<QWidget*>()) {
    const QVariant tint = label->property("formTint");
    if (tint.isValid()) tintLabel(label, kit::ColourRole(tint.toInt()), top);
  }
}
