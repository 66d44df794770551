#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace kit {

// What a window may take of a screen's available area once its frame (title
// bar and borders) is added.
QSize roomFor(const QRect& available, QSize frame);

// The room for `window` on its screen (no limit without a screen).
QSize screenRoom(const QWidget* window);

// A top-level window opens within its screen's available area at any scale
// factor: each time it is shown its size and its minimum are at most that
// area (less the frame), the central widget's minimum too, and a window that
// would reach past the area is moved into it. The window keeps this for
// good; calling it again changes nothing.
void keepOnScreen(QWidget* window);

}  // namespace kit
