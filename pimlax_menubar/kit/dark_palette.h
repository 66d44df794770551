#pragma once

#include <QPalette>

namespace kit {

// The dark appearance over `base` (the style's own palette): used where the desktop asks for dark
// and Qt's platform gives none, so the screens' dark colours apply.
QPalette darkPalette(QPalette base);

}  // namespace kit
