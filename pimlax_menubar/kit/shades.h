#pragma once

#include <QColor>

// The few fixed colours drawn over any colour, alike in both appearances, named by what they draw:
// white for what stands on a fill, black at an opacity of its own for each dark (one for each appearance
// where the two differ).
namespace kit::shade {

// Texts and symbols drawn on a filled surface (a GPU card's fill, a work bar, a badge's capsule), and
// the ink a fill's colour is made dark enough for.
inline QColor inkOnFill() { return QColor(Qt::white); }
// A knob's face, light in both appearances.
inline QColor knobFace() { return QColor(Qt::white); }

// The thin edge that stands in for a light knob's shadow.
inline QColor knobEdge() { return QColor(0, 0, 0, 84); }
// The edge of a switch's knob (kit::Switch), fainter on its smaller knob.
inline QColor switchKnobEdge() { return QColor(0, 0, 0, 40); }
// The shadow under a segmented picker's chosen segment (kit::SegmentedPicker), light and dark.
inline QColor chosenSegmentShadowLight() { return QColor(0, 0, 0, 18); }
inline QColor chosenSegmentShadowDark() { return QColor(0, 0, 0, 60); }
// A capsule set on a filled bar (the Eject capsule).
inline QColor barCapsule() { return QColor(0, 0, 0, 89); }
// The KV part of a bar, darker than its weights.
inline QColor kvStrip() { return QColor(0, 0, 0, 76); }
// A badge's capsule on a card that may be light, where white alone cannot be read.
inline QColor badgeCapsule() { return QColor(0, 0, 0, 150); }

}  // namespace kit::shade
