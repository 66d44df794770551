/*
 * Turns a symbol name and a colour into something Qt can draw: SVG text, a pixmap or an icon. A
 * fixed table holds the drawings as bare SVG content, and each request begins with a search of it
 * by exact name. symbolIcon asks symbolPixmap for its images, and symbolPixmap has symbolSvg
 * colour and wrap the drawing when the application-wide QPixmapCache does not hold the result yet.
 * A name that is not in the table raises no error: it comes out as empty SVG bytes or as a fully
 * transparent pixmap.
 */
#include "kit/icons.h"

#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QWidget>
#include <array>
#include <string_view>

namespace kit {

namespace {

// Both views point at string literals, which live as long as the program does, so an entry owns
// nothing and the table can be built at compile time. A new symbol needs just one more entry,
// since the functions below read the table and name no symbol themselves.
struct Symbol {
  // The search key, compared byte by byte and in full: "cpu" and "cpu.fill" are separate entries,
  // and neither is found through the other.
  std::string_view name;
  // There is no svg root element here; symbolSvg adds it. Each part that should take the caller's
  // colour has to spell the word currentColor exactly so, because it is replaced as plain text,
  // while fill="none" passes through untouched and keeps an outline hollow.
  std::string_view body;  // SVG content of a 24 by 24 view box, drawn in currentColor
};

// The project's own drawings, one per symbol name the screens use.
// clang-format off
constexpr Symbol symbolTable[] = {
    {"arrow.clockwise",
     R"svg(<path d="M19.5,12 A7.5,7.5 0 1,1 15.2,5.2" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><path d="M13.2,2.4 L18.6,4.6 L15.6,9.4 Z" fill="currentColor" stroke="currentColor" stroke-width="1" stroke-linejoin="round"/>)svg"},
    {"books.vertical",
     R"svg(<rect x="3" y="4" width="4.5" height="16.5" rx="1" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="9.5" y="4" width="4.5" height="16.5" rx="1" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M16.2,5.6 L19.4,4.7 L22.6,19.9 L19.4,20.8 Z" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/><path d="M3,16.5 L7.5,16.5 M9.5,16.5 L14,16.5" stroke="currentColor" stroke-width="1.5"/>)svg"},
    {"checkmark.seal.fill",
     R"svg(<path fill="currentColor" fill-rule="evenodd" d="M12,1.8 L14.5,3.6 L17.6,3.4 L18.6,6.3 L21.2,8 L20.3,11 L21.2,14 L18.6,15.7 L17.6,18.6 L14.5,18.4 L12,20.2 L9.5,18.4 L6.4,18.6 L5.4,15.7 L2.8,14 L3.7,11 L2.8,8 L5.4,6.3 L6.4,3.4 L9.5,3.6 Z M7.6,11.2 L10.6,14.2 L16.6,8.2 L15.2,6.8 L10.6,11.4 L9,9.8 Z"/>)svg"},
    {"checkmark.circle",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M7.6,12.4 L10.6,15.4 L16.4,9.2" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"chevron.down",
     R"svg(<path d="M5,9 L12,16 L19,9" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"chevron.right",
     R"svg(<path d="M9,5 L16,12 L9,19" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"desktopcomputer",
     R"svg(<rect x="2.5" y="3.5" width="19" height="13" rx="1.8" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M12,16.5 L12,20 M8,20.5 L16,20.5" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/>)svg"},
    {"cpu",
     R"svg(<rect x="6" y="6" width="12" height="12" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="9.5" y="9.5" width="5" height="5" rx="0.8" fill="currentColor"/><path d="M9,2.5 L9,5.5 M12,2.5 L12,5.5 M15,2.5 L15,5.5 M9,18.5 L9,21.5 M12,18.5 L12,21.5 M15,18.5 L15,21.5 M2.5,9 L5.5,9 M2.5,12 L5.5,12 M2.5,15 L5.5,15 M18.5,9 L21.5,9 M18.5,12 L21.5,12 M18.5,15 L21.5,15" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)svg"},
    {"cpu.fill",
     R"svg(<path fill="currentColor" fill-rule="evenodd" d="M8,5.5 L16,5.5 A2.5,2.5 0 0,1 18.5,8 L18.5,16 A2.5,2.5 0 0,1 16,18.5 L8,18.5 A2.5,2.5 0 0,1 5.5,16 L5.5,8 A2.5,2.5 0 0,1 8,5.5 Z M9.8,9.8 L14.2,9.8 L14.2,14.2 L9.8,14.2 Z"/><path d="M9,2.5 L9,5.5 M12,2.5 L12,5.5 M15,2.5 L15,5.5 M9,18.5 L9,21.5 M12,18.5 L12,21.5 M15,18.5 L15,21.5 M2.5,9 L5.5,9 M2.5,12 L5.5,12 M2.5,15 L5.5,15 M18.5,9 L21.5,9 M18.5,12 L21.5,12 M18.5,15 L21.5,15" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)svg"},
    {"ellipsis.circle",
     R"svg(<circle cx="12" cy="12" r="9.2" fill="none" stroke="currentColor" stroke-width="1.8"/><circle cx="7.5" cy="12" r="1.5" fill="currentColor"/><circle cx="12" cy="12" r="1.5" fill="currentColor"/><circle cx="16.5" cy="12" r="1.5" fill="currentColor"/>)svg"},
    {"exclamationmark.circle",
     R"svg(<circle cx="12" cy="12" r="9.2" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M12,6.8 L12,13.2" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><circle cx="12" cy="16.8" r="1.2" fill="currentColor"/>)svg"},
    {"circle",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/>)svg"},
    {"eject.fill",
     R"svg(<path d="M12,3.5 L20.5,13.5 L3.5,13.5 Z" fill="currentColor" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/><rect x="3.5" y="16" width="17" height="3.5" rx="1" fill="currentColor"/>)svg"},
    {"circle.fill", R"svg(<circle cx="12" cy="12" r="5" fill="currentColor"/>)svg"},
    {"exclamationmark.triangle",
     R"svg(<path d="M12,3.2 L21.6,19.8 L2.4,19.8 Z" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/><path d="M12,9 L12,14" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><circle cx="12" cy="17" r="1.2" fill="currentColor"/>)svg"},
    {"exclamationmark.triangle.fill",
     R"svg(<path fill="currentColor" fill-rule="evenodd" d="M10.6,3.6 Q12,1.4 13.4,3.6 L22,18.6 Q23,20.6 20.8,20.6 L3.2,20.6 Q1,20.6 2,18.6 Z M11,8.5 L13,8.5 L12.7,14.5 L11.3,14.5 Z M12,15.9 A1.3,1.3 0 1,1 11.99,15.9 Z"/>)svg"},
    {"gearshape",
     R"svg(<path fill="currentColor" fill-rule="evenodd" d="M9.96,4.06 L10.36,1.63 L13.64,1.63 L14.04,4.06 L16.17,4.94 L18.17,3.51 L20.49,5.83 L19.06,7.83 L19.94,9.96 L22.37,10.36 L22.37,13.64 L19.94,14.04 L19.06,16.17 L20.49,18.17 L18.17,20.49 L16.17,19.06 L14.04,19.94 L13.64,22.37 L10.36,22.37 L9.96,19.94 L7.83,19.06 L5.83,20.49 L3.51,18.17 L4.94,16.17 L4.06,14.04 L1.63,13.64 L1.63,10.36 L4.06,9.96 L4.94,7.83 L3.51,5.83 L5.83,3.51 L7.83,4.94 Z M12,8.4 A3.6,3.6 0 1,0 12.01,8.4 Z"/>)svg"},
    {"laptopcomputer",
     R"svg(<rect x="4.5" y="5" width="15" height="10.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M1.8,18.8 L22.2,18.8" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"/>)svg"},
    {"line.3.horizontal",
     R"svg(<path d="M4,7 L20,7 M4,12 L20,12 M4,17 L20,17" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"/>)svg"},
    {"lock.trianglebadge.exclamationmark",
     R"svg(<path d="M4.5,10 L4.5,7.5 A3.5,3.5 0 0,1 11.5,7.5 L11.5,10" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="2.5" y="10" width="11" height="9" rx="1.6" fill="currentColor"/><path d="M18,10.5 L22.8,20.5 L13.2,20.5 Z" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"/><path d="M18,13.6 L18,16.9" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/><circle cx="18" cy="18.7" r="0.8" fill="currentColor"/>)svg"},
    {"list.bullet",
     R"svg(<circle cx="4.5" cy="6" r="1.6" fill="currentColor"/><circle cx="4.5" cy="12" r="1.6" fill="currentColor"/><circle cx="4.5" cy="18" r="1.6" fill="currentColor"/><path d="M9,6 L21,6 M9,12 L21,12 M9,18 L21,18" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>)svg"},
    {"macmini",
     R"svg(<rect x="2.5" y="9" width="19" height="6.5" rx="1.6" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M5.5,12.3 L8,12.3" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/>)svg"},
    {"macpro.gen3",
     R"svg(<rect x="5" y="2.5" width="14" height="19" rx="2" fill="none" stroke="currentColor" stroke-width="1.7"/><circle cx="9.5" cy="8" r="1.3" fill="currentColor"/><circle cx="14.5" cy="8" r="1.3" fill="currentColor"/><circle cx="9.5" cy="13" r="1.3" fill="currentColor"/><circle cx="14.5" cy="13" r="1.3" fill="currentColor"/>)svg"},
    {"macstudio",
     R"svg(<rect x="4" y="7" width="16" height="10" rx="2.2" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M7,13.8 L10,13.8" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/>)svg"},
    {"memorychip",
     R"svg(<rect x="6" y="6" width="12" height="12" rx="1.6" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="9.3" y="9.3" width="5.4" height="5.4" rx="0.6" fill="currentColor"/><path d="M9.5,2.5 L9.5,6 M14.5,2.5 L14.5,6 M9.5,18 L9.5,21.5 M14.5,18 L14.5,21.5 M2.5,9.5 L6,9.5 M2.5,14.5 L6,14.5 M18,9.5 L21.5,9.5 M18,14.5 L21.5,14.5" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)svg"},
    {"network",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.7"/><ellipse cx="12" cy="12" rx="4" ry="9" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M3.5,9 L20.5,9 M3.5,15 L20.5,15" stroke="currentColor" stroke-width="1.5"/>)svg"},
    {"hourglass",
     R"svg(<path d="M6,3 L18,3 M6,21 L18,21" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/><path d="M7.5,3 L7.5,6.5 Q7.5,9.2 12,12 Q16.5,9.2 16.5,6.5 L16.5,3 M7.5,21 L7.5,17.5 Q7.5,14.8 12,12 Q16.5,14.8 16.5,17.5 L16.5,21" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/><path d="M9,19.6 Q12,15.6 15,19.6 Z" fill="currentColor"/>)svg"},
    {"questionmark.circle",
     R"svg(<circle cx="12" cy="12" r="9.2" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M9.3,9.5 A2.8,2.8 0 1,1 13.4,11.9 C12.5,12.5 12,13 12,14.2" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"/><circle cx="12" cy="17.2" r="1.2" fill="currentColor"/>)svg"},
    {"largecircle.fill.circle",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><circle cx="12" cy="12" r="5.2" fill="currentColor"/>)svg"},
    {"square.stack.3d.up",
     R"svg(<path d="M12,3 L21,7.5 L12,12 L3,7.5 Z" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/><path d="M3,12 L12,16.5 L21,12 M3,16.5 L12,21 L21,16.5" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"folder",
     R"svg(<path d="M2.5,6.5 A1.5,1.5 0 0,1 4,5 L9.5,5 L11.5,7.5 L20,7.5 A1.5,1.5 0 0,1 21.5,9 L21.5,18 A1.5,1.5 0 0,1 20,19.5 L4,19.5 A1.5,1.5 0 0,1 2.5,18 Z" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/>)svg"},
    {"server.rack",
     R"svg(<rect x="3" y="3.5" width="18" height="7" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="3" y="13.5" width="18" height="7" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><circle cx="7" cy="7" r="1.2" fill="currentColor"/><circle cx="7" cy="17" r="1.2" fill="currentColor"/>)svg"},
    {"star.fill",
     R"svg(<path d="M12,2.5 L14.8,8.6 L21.4,9.3 L16.5,13.8 L17.9,20.3 L12,17 L6.1,20.3 L7.5,13.8 L2.6,9.3 L9.2,8.6 Z" fill="currentColor" stroke="currentColor" stroke-width="1" stroke-linejoin="round"/>)svg"},
    {"square.grid.2x2",
     R"svg(<rect x="3" y="3" width="7.5" height="7.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="13.5" y="3" width="7.5" height="7.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="3" y="13.5" width="7.5" height="7.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="13.5" y="13.5" width="7.5" height="7.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/>)svg"},
    {"square.stack",
     R"svg(<rect x="3.5" y="8.5" width="13" height="12" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M7.5,5.2 L7.5,5 A1.5,1.5 0 0,1 9,3.5 L19,3.5 A1.5,1.5 0 0,1 20.5,5 L20.5,15 A1.5,1.5 0 0,1 19,16.5 L19,16.5" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>)svg"},
    {"xmark.circle",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M9,9 L15,15 M15,9 L9,15" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"/>)svg"},
    {"xmark",
     R"svg(<path d="M6,6 L18,18 M18,6 L6,18" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)svg"},
    {"xmark.circle.fill", R"svg(<path fill="currentColor" fill-rule="evenodd" d="M12,2 A10,10 0 1,1 11.99,2 Z M14.44,7.93 L16.07,9.56 L13.63,12.00 L16.07,14.44 L14.44,16.07 L12.00,13.63 L9.56,16.07 L7.93,14.44 L10.37,12.00 L7.93,9.56 L9.56,7.93 L12.00,10.37 Z"/>)svg"},
    {"arrow.up.right.square",
     R"svg(<rect x="3.5" y="3.5" width="17" height="17" rx="3.5" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M9,15 L15.5,8.5 M10.5,8.5 L15.5,8.5 L15.5,13.5" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"bolt.fill",
     R"svg(<path d="M13.5,2 L4.5,13.5 L11,13.5 L10,22 L19.5,10 L13,10 Z" fill="currentColor" stroke="currentColor" stroke-width="0.8" stroke-linejoin="round"/>)svg"},
    {"cable.connector",
     R"svg(<rect x="6" y="7" width="12" height="9" rx="1.5" fill="currentColor"/><path d="M9,7 L9,3 M15,7 L15,3 M12,16 L12,22" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)svg"},
    {"chevron.up",
     R"svg(<path d="M5,15 L12,8 L19,15" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"moon.zzz",
     R"svg(<path d="M13,5.5 A7.5,7.5 0 1,0 20.5,14 A6,6 0 0,1 13,5.5 Z" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/><path d="M15.5,2.5 L19.5,2.5 L15.5,7 L19.5,7" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"photo",
     R"svg(<rect x="2.5" y="4.5" width="19" height="15" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.8"/><circle cx="8" cy="9.5" r="1.8" fill="currentColor"/><path d="M3.5,17.5 L9,12.5 L12.5,15.5 L16,11.5 L20.5,16.5" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/>)svg"},
    {"play.circle",
     R"svg(<circle cx="12" cy="12" r="9.2" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M10,8 L16.5,12 L10,16 Z" fill="currentColor" stroke="currentColor" stroke-width="1" stroke-linejoin="round"/>)svg"},
    {"plus",
     R"svg(<path d="M12,4.5 L12,19.5 M4.5,12 L19.5,12" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>)svg"},
    {"rectangle.compress.vertical",
     R"svg(<rect x="3.5" y="9.5" width="17" height="5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M12,1.5 L12,6.5 M9.5,4 L12,6.5 L14.5,4 M12,22.5 L12,17.5 M9.5,20 L12,17.5 L14.5,20" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"rectangle.expand.vertical",
     R"svg(<rect x="3.5" y="9.5" width="17" height="5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M12,7 L12,1.5 M9.5,4 L12,1.5 L14.5,4 M12,17 L12,22.5 M9.5,20 L12,22.5 L14.5,20" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"trash",
     R"svg(<path d="M3.5,6 L20.5,6 M9,6 L9,4 A1,1 0 0,1 10,3 L14,3 A1,1 0 0,1 15,4 L15,6 M5.5,6 L6.5,19.5 A1.5,1.5 0 0,0 8,21 L16,21 A1.5,1.5 0 0,0 17.5,19.5 L18.5,6 M10,10 L10,17 M14,10 L14,17" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"text.bubble",
     R"svg(<path d="M4.5,4 L19.5,4 A2,2 0 0,1 21.5,6 L21.5,15 A2,2 0 0,1 19.5,17 L10,17 L5.5,21 L5.5,17 L4.5,17 A2,2 0 0,1 2.5,15 L2.5,6 A2,2 0 0,1 4.5,4 Z" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/><path d="M7,8.5 L17,8.5 M7,12.5 L14,12.5" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/>)svg"},
    {"text.viewfinder",
     R"svg(<path d="M3,8 L3,4.5 A1.5,1.5 0 0,1 4.5,3 L8,3 M16,3 L19.5,3 A1.5,1.5 0 0,1 21,4.5 L21,8 M21,16 L21,19.5 A1.5,1.5 0 0,1 19.5,21 L16,21 M8,21 L4.5,21 A1.5,1.5 0 0,1 3,19.5 L3,16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/><path d="M7.5,9 L16.5,9 M7.5,12 L16.5,12 M7.5,15 L13,15" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/>)svg"},
    {"checkmark",
     R"svg(<path d="M4.5,12.5 L9.5,17.5 L19.5,6.5" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"eye",
     R"svg(<path d="M2,12 C5,6.5 8.5,5 12,5 C15.5,5 19,6.5 22,12 C19,17.5 15.5,19 12,19 C8.5,19 5,17.5 2,12 Z" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/><circle cx="12" cy="12" r="3.3" fill="currentColor"/>)svg"},
    {"person.badge.key",
     R"svg(<circle cx="9" cy="7.5" r="3.5" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M2.5,20 A6.5,6.5 0 0,1 13,15" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/><circle cx="17" cy="14.5" r="2.5" fill="none" stroke="currentColor" stroke-width="1.6"/><path d="M17,17 L17,21.5 M17,19.5 L19,19.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)svg"},
    {"photo.stack",
     R"svg(<rect x="5.5" y="7.5" width="16" height="12.5" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M2.5,16 L2.5,5.5 A2,2 0 0,1 4.5,3.5 L17.5,3.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/><path d="M6.5,18.5 L11,14 L14,16.8 L16.5,14.3 L20.5,18.3" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/>)svg"},
    {"minus.circle",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M7.5,12 L16.5,12" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)svg"},
};
// clang-format on

const Symbol* findSymbol(const QString& name) {
  // The table's names are plain bytes, so the QString is converted once, before the loop. The
  // bytes need a variable of their own: the string_view in the comparison only points at them and
  // would dangle if they came from a temporary that was already gone.
  const QByteArray key = name.toUtf8();
  // The entries stand in no sorted order, so the search goes through them one after another and a
  // binary search would miss some. The first match wins: a second entry under the same name would
  // never be reached. The pointer handed back leads into the static table, so it stays valid and
  // must not be deleted.
  for (const Symbol& symbol : symbolTable)
    if (symbol.name == std::string_view(key.constData(), static_cast<std::size_t>(key.size())))
      return &symbol;
  // Null is the ordinary answer for an unknown name, and both callers test for it before they use
  // the entry.
  return nullptr;
}

}  // namespace

// Lets a caller tell an unknown name from a drawn one beforehand. The pixmap and icon functions
// cannot show the difference, as they return an image of the requested size either way.
bool hasSymbol(const QString& name) { return findSymbol(name) != nullptr; }

// Builds a complete SVG document by text replacement. The colour is split in two on the way: its
// red, green and blue go into the shapes, its alpha goes into the opacity of a group around them.
QByteArray symbolSvg(const QString& name, const QColor& colour) {
  const Symbol* symbol = findSymbol(name);
  // Empty bytes stand for an unknown symbol. symbolPixmap relies on this: a renderer that is given
  // nothing to read is not valid, and that is how the missing drawing is noticed there.
  if (symbol == nullptr) return {};
  // A copy of the entry's content, since the replacement below changes the bytes and the table is
  // constant. The length is passed along because a string_view does not promise a closing zero.
  QByteArray body(symbol->body.data(), static_cast<qsizetype>(symbol->body.size()));
  // Replaces every occurrence, in fill and stroke alike, so a drawing with several parts comes out
  // in one colour. Opaque red, for instance, puts #ff0000 in each place. HexRgb leaves the alpha
  // out, so it has to be carried separately by the opacity.
  body.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
  // Three decimals with a point, whatever the user's locale: an alpha of 128 out of 255 becomes
  // "0.502". A decimal comma would not be a valid number in the SVG.
  const QByteArray opacity = QByteArray::number(colour.alphaF(), 'f', 3);
  // The view box must match the 24 by 24 grid the table's coordinates are drawn on, because it
  // sets how the renderer scales them to the requested size. Changing it would shrink, grow or cut
  // every symbol at once.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><g opacity=\"" + opacity + "\">" +
         body + "</g></svg>";
}

// The size is in logical pixels and the ratio says how many device pixels go into each: size 16 at
// ratio 2 gives an image of 32 by 32 that still takes up 16 by 16 on the screen. A known symbol is
// drawn on the first request and comes from the cache afterwards, for as long as the cache keeps
// it.
QPixmap symbolPixmap(const QString& name, const QColor& colour, int size, qreal devicePixelRatio) {
  // Painters ask for the same few symbols on every paint; reading the SVG each time cost more than
  // the rest of a card's paint.
  const QString key = QStringLiteral("kit-symbol:%1:%2:%3:%4")
                          .arg(name)
                          .arg(colour.rgba(), 0, 16)
                          .arg(size)
                          .arg(devicePixelRatio);
  // The key names everything the picture depends on; if one part were dropped, a request could get
  // a picture made for another. Opaque black "plus" at size 16 and ratio 2 is stored as
  // "kit-symbol:plus:ff000000:16:2". The colour is written with its alpha, so a faded symbol has
  // its own entry, and a change between light and dark simply leads to other keys, with nothing to
  // clear. The prefix keeps these entries apart from others in the shared cache.
  QPixmap cached;
  // The stored pixmap carries its device pixel ratio with it, so a hit needs no further setup. The
  // cache may drop entries when it is full; a miss is therefore normal at any time and just means
  // drawing again.
  if (QPixmapCache::find(key, &cached)) return cached;
  // Counted in device pixels and rounded to whole ones: size 15 at ratio 1.25 asks for 18.75 and
  // gets 19 on each side.
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  // Has to come before the painter is opened, which then works in logical units. Without it, a
  // symbol at ratio 2 would fill only the top left quarter of the image.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap starts with undefined content. The fill gives the symbol a clear background, and
  // it is also what makes the early return below hand out an empty picture instead of noise.
  pixmap.fill(Qt::transparent);
  // The constructor reads the whole SVG at once, so the temporary bytes need not outlive this
  // line.
  QSvgRenderer renderer(symbolSvg(name, colour));
  // Reached with an unknown name: the caller gets the transparent pixmap at the full size, so a
  // layout keeps its room. Nothing is put in the cache on this path.
  if (!renderer.isValid()) return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Given in logical units, as the ratio is already set on the pixmap. View box and target are
  // both square, so nothing is distorted: at size 16 the scale is 16/24, and a stroke 1.8 wide
  // becomes 1.2 logical pixels, or 2.4 device pixels at ratio 2.
  renderer.render(&painter, QRectF(0, 0, size, size));
  // The painter is closed explicitly because the pixmap is copied into the cache and returned
  // next, while the painter would otherwise stay open on it until the function ends.
  painter.end();
  // Only a finished drawing gets here. The result of the insertion is not needed: should the cache
  // refuse the pixmap, the caller still receives it and the next request draws it again.
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

// The colour is fixed in the images, so an icon does not follow a palette change: whoever holds it
// has to ask for a new one. With an unknown name the icon is not null but holds transparent
// images, so isNull() does not reveal the missing symbol.
QIcon symbolIcon(const QString& name, const QColor& colour, int size) {
  QIcon icon;
  // One image for plain screens and one for double density, from which Qt picks by the screen's
  // ratio: size 16 gives 16 and 32 device pixels. Both go through the cache, so building the same
  // icon again is cheap while the entries last. Each pixmap brings its own ratio, which keeps the
  // larger one from being taken for an icon of twice the size.
  for (qreal ratio : {1.0, 2.0}) icon.addPixmap(symbolPixmap(name, colour, size, ratio));
  return icon;
}

}  // namespace kit
