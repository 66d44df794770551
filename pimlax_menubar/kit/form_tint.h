#pragma once

#include "kit/colour_roles.h"

class QWidget;

// Gives a label the tint's text colour, resolved against `reference` (dimmed
// while disabled); `retint` resolves every tinted label under `top` again
// after the appearance changed.
void tintLabel(QWidget* label, kit::ColourRole role, const QWidget* reference);
void retint(QWidget* top);
