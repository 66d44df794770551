#pragma once

#include <QPalette>

namespace kit {

// The dark appearance over `base` (the style's own palette): used where the desktop asks for dark
// and Qt's platform gives none, so the screens' dark colours apply.
QPalette darkPalette(QPalette base);

// `base` with its disabled texts (window, field and button texts) readable at 3:1 on every surface
// they stand on, yet fainter than the active texts: a page that cannot be used while it computes is
// still read, and each row of it fades as one. A disabled colour that already reaches 3:1 stays.
QPalette withReadableDisabledText(QPalette base);

}  // namespace kit
