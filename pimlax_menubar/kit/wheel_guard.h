#pragma once

class QWidget;

namespace kit {

// Sliders, combo boxes and spin boxes inside a scrolling column take the
// mouse wheel only while they have the focus the user gave them (a click or
// Tab, not the focus a window hands its first widget); otherwise
// the wheel scrolls the column, so that scrolling past a setting never
// changes it. One filter on the application does it for every such widget,
// whoever made it; installing it again changes nothing.
void guardWheel();

// Whether `widget` is one whose value the wheel would change.
bool wheelGuarded(const QWidget* widget);

}  // namespace kit
