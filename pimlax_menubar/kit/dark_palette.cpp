#include "kit/dark_palette.h"

#include <QColor>
#include <algorithm>
#include <iterator>

#include "kit/colour_roles.h"

namespace kit {

QPalette darkPalette(QPalette base) {
  const QColor text(230, 230, 230);
  const QColor dim(127, 127, 127);
  base.setColor(QPalette::Window, QColor(50, 50, 50));
  base.setColor(QPalette::WindowText, text);
  base.setColor(QPalette::Base, QColor(30, 30, 30));
  base.setColor(QPalette::AlternateBase, QColor(42, 42, 42));
  base.setColor(QPalette::Text, text);
  base.setColor(QPalette::Button, QColor(60, 60, 60));
  base.setColor(QPalette::ButtonText, text);
  base.setColor(QPalette::BrightText, Qt::white);
  base.setColor(QPalette::Highlight, QColor(47, 101, 202));
  base.setColor(QPalette::HighlightedText, Qt::white);
  base.setColor(QPalette::ToolTipBase, QColor(60, 60, 60));
  base.setColor(QPalette::ToolTipText, text);
  base.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
  // Light enough to be read as body text on the lifted panels (4.8:1 on #3e3e3e).
  base.setColor(QPalette::Link, QColor(120, 176, 255));
  base.setColor(QPalette::LinkVisited, QColor(180, 140, 255));
  base.setColor(QPalette::Light, QColor(80, 80, 80));
  base.setColor(QPalette::Midlight, QColor(70, 70, 70));
  base.setColor(QPalette::Mid, QColor(45, 45, 45));
  base.setColor(QPalette::Dark, QColor(25, 25, 25));
  base.setColor(QPalette::Shadow, Qt::black);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    base.setColor(QPalette::Disabled, role, dim);
  // A disabled slider's or bar's fill is grey, as in the light appearance: the accent tells a
  // control that can be used.
  base.setColor(QPalette::Disabled, QPalette::Highlight, QColor(100, 100, 100));
  return withReadableDisabledText(base);
}

QPalette withReadableDisabledText(QPalette base) {
  const QColor button = base.color(QPalette::Button);
  // A button's face, whose top is drawn lighter than its colour (up to 1.4 times on a default
  // button).
  const QColor faces[] = {button, button.lighter(125), button.lighter(140)};
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    const QColor faint = base.color(QPalette::Disabled, role);
    const QColor full = base.color(QPalette::Active, role);
    // As a tinted label fades while disabled: a row's label and its value fade alike.
    QColor ink = readable(faint, base, 3);
    // Then towards the active colour until a button's face holds it too, as faded as it is read.
    const QColor from = ink;
    for (int step = 1; step <= 40; ++step) {
      if (std::all_of(std::begin(faces), std::end(faces),
                      [&](QColor face) { return contrastRatio(ink, face) >= 3.1; }))
        break;
      const double t = step / 40.0;
      ink = QColor::fromRgbF(float(from.redF() + (full.redF() - from.redF()) * t),
                             float(from.greenF() + (full.greenF() - from.greenF()) * t),
                             float(from.blueF() + (full.blueF() - from.blueF()) * t));
    }
    base.setColor(QPalette::Disabled, role, ink);
  }
  return base;
}

}  // namespace kit
