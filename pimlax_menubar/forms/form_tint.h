#pragma once

#include "kit/colour_roles.h"
#include "pages/load_settings_form.h"

class QWidget;

// The form's tints as the kit's colour roles.
kit::ColourRole colourRole(pages::Tint tint);
// Gives a label the tint's text colour, resolved against `reference` (dimmed
// while disabled); `retint` resolves every tinted label under `top` again
// after the appearance changed.
void tintLabel(QWidget* label, pages::Tint tint, const QWidget* reference);
void retint(QWidget* top);
