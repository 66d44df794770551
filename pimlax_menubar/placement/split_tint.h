#pragma once

#include "kit/colour_roles.h"

class QWidget;

namespace placement {

// Gives a label of the split editor the text colour of a role, resolved in
// the palette of `reference` (a widget whose palette is never tinted), and
// names the role for the page harness's dump.
void tint(QWidget* label, kit::ColourRole role, const QWidget* reference);

}  // namespace placement
