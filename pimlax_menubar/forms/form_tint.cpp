#include "forms/form_tint.h"

#include "placement/split_tint.h"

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
  return kit::ColourRole::primary;
}

void tintLabel(QWidget* label, pages::Tint tint, const QWidget* reference) {
  ::tint(label, colourRole(tint), reference);
}
