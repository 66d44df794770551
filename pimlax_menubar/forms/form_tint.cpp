/*
 * Maps form tints to colour roles and writes the resolved colours into a label's palette.
 * tintLabel also records the tint on the label, and retint uses that record to resolve the colours
 * again from a new palette.
 */
#include "forms/form_tint.h"

#include <QPalette>
#include <QWidget>

#include "kit/text.h"

kit::ColourRole colourRole(pages::Tint tint) {
  switch (tint) {
    case pages::Tint::primary:
      return kit::ColourRole::primary;
    case pages::Tint::secondary:
      return kit::ColourRole::secondary;
    case pages::Tint::accent:
      return kit::ColourRole::accent;
    case pages::Tint::orange:
      return kit::ColourRole::orange;
    case pages::Tint::blue:
      return kit::ColourRole::blue;
    case pages::Tint::red:
      return kit::ColourRole::red;
    case pages::Tint::green:
      return kit::ColourRole::green;
    case pages::Tint::teal:
      return kit::ColourRole::teal;
  }
  // Reached only by a value outside the listed tints, such as a bad number cast back in retint.
  return kit::ColourRole::primary;
}

void tintLabel(QWidget* label, pages::Tint tint, const QWidget* reference) {
  const kit::ColourRole role = colourRole(tint);
  const QColor shown = kit::textColour(role, reference->palette());
  QColor faded = shown;
  // Scales the alpha the colour already has: 1.0 becomes 0.45, and 0.8 becomes 0.36.
  faded.setAlphaF(shown.alphaF() * 0.45f);
  // A disabled section dims its texts as the platform dims plain labels, yet they stay readable: a
  // disabled form still shows what it holds.
  faded = kit::readable(faded, reference->palette(), 3);
  // Starting from the label's own palette keeps its other colours; only the text colour changes.
  QPalette palette = label->palette();
  palette.setColor(QPalette::Active, QPalette::WindowText, shown);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, shown);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, faded);
  label->setPalette(palette);
  kit::setDumpProperties(label, QString(), kit::roleName(role));
  label->setProperty("formTint", int(tint));
}

void retint(QWidget* top) {
  for (QWidget* label : top->findChildren<QWidget*>()) {
    // Widgets that were never tinted give an invalid value and are passed over. `top` itself is
    // not among its children.
    const QVariant tint = label->property("formTint");
    if (tint.isValid()) tintLabel(label, pages::Tint(tint.toInt()), top);
  }
}
