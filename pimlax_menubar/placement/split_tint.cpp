/*
 * Computes a label's text colour from another widget's palette, not its own.
 */
#include "placement/split_tint.h"

namespace placement {

void tint(QWidget* label, kit::ColourRole role, const QWidget* reference) {
  kit::setTextColour(label, role, kit::textColour(role, reference->palette()));
}

}  // namespace placement
