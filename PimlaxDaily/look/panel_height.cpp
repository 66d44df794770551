/*
 * Stateless arithmetic for the panel's shown height and the stages of a drag.
 */
#include "look/panel_height.h"

#include <algorithm>
#include <cmath>

namespace pages {

double panelHeight(double stored, double available) {
  // With 600 available a stored 480 becomes 360; with 300 only 60 would be left, so 220 wins.
  return std::min(std::max(stored, panelMinimumHeight), std::max(available - 240, panelMinimumHeight));
}

bool panelDragStarts(double dx, double dy) { return std::hypot(dx, dy) >= panelDragMinimumDistance; }

double panelHeightDuringDrag(double startHeight, double dy) { return startHeight - dy; }

double panelHeightAtDragEnd(double height) {
  return std::clamp(height, panelMinimumHeight, panelMaximumHeight);
}

}  // namespace pages
