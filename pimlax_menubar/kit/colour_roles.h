#pragma once

#include <QColor>
#include <QString>

class QPalette;
class QWidget;

namespace kit {

// The colours screens name, resolved at paint time against the widget's palette so that a theme
// change repaints in the other appearance.
enum class ColourRole {
  primary,    // body text
  secondary,  // captions, secondary labels, quiet symbols
  tertiary,   // placeholders, disabled marks
  separator,  // dividers, outlines
  accent,     // the palette's highlight
  blue,
  green,
  orange,  // warnings
  red,
  yellow,
  purple,
  teal,
  cyan,  // Intel GPUs in the split editor
  gray,
  comfyUI,          // image-engine workloads
  macNode,          // GPUs of Mac network nodes
  imageInk,         // text on a filled image-engine bar: black in the dark appearance, white in the light
  running,          // the dot of something running
  panelBackground,  // the bottom panel's material
  shadow,
};

// Dark when the window colour's lightness is below 128: Qt 6.4 gives no colour-scheme hint.
bool isDark(const QPalette& palette);
QColor colour(ColourRole role, const QPalette& palette);
QColor colour(ColourRole role, const QWidget* widget);
// The role's name, as the page harness's dump shows it ("secondary").
QString roleName(ColourRole role);

}  // namespace kit
