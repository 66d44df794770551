#pragma once

class QWidget;

namespace kit {

// Draws a widget and its children at `opacity` (1 removes the effect). The
// page harness's dump shows it as "opacity=0.45".
void setOpacity(QWidget* widget, double opacity);

}  // namespace kit
