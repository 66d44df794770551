#pragma once

// How high the main window's bottom panel stands, decided without a display: the window asks for its
// shown height, the panel's handle for what a drag does. In the page models' namespace, where the
// window and its tests name them.
namespace pages {

// The panel's shown height in an area `available` high: never under 220, never leaving less than
// 240 of the dashboard unless that would make it lower, else the stored height.
double panelHeight(double stored, double available);

// A drag on the panel's handle: no limit while it lasts, the stored range at its end, and nothing
// at all for a movement shorter than the minimum distance.
inline constexpr double panelDragMinimumDistance = 10;
inline constexpr double panelMinimumHeight = 220;
inline constexpr double panelMaximumHeight = 1400;
inline constexpr double panelDefaultHeight = 480;
bool panelDragStarts(double dx, double dy);
double panelHeightDuringDrag(double startHeight, double dy);
double panelHeightAtDragEnd(double height);

}  // namespace pages
