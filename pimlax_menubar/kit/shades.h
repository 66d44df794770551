#pragma once

#include <QColor>

// The few fixed darks drawn over any colour, alike in both appearances: black at an opacity of its
// own each, named by what they draw.
namespace kit::shade {

// The thin edge that stands in for a light knob's shadow.
inline QColor knobEdge() { return QColor(0, 0, 0, 84); }
// A capsule set on a filled bar (the Eject capsule).
inline QColor barCapsule() { return QColor(0, 0, 0, 89); }
// The KV part of a bar, darker than its weights.
inline QColor kvStrip() { return QColor(0, 0, 0, 76); }
// A badge's capsule on a card that may be light, where white alone cannot be read.
inline QColor badgeCapsule() { return QColor(0, 0, 0, 150); }

}  // namespace kit::shade
