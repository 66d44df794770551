#pragma once

#include <functional>

class QMenu;

namespace store {
class DailyModel;
}  // namespace store

namespace kit {
class Ports;
}

namespace shell {

// The Load submenu and the Eject items, appended to `menu`: the same items in the tray menu and in
// the main window's model menu. Each Eject item acts on the entry it was made from.
void addLoadEjectItems(QMenu* menu, store::DailyModel& store);

// Empties `menu`, the submenus it made included.
void clearMenu(QMenu* menu);

// Replaces the contents of `menu` with the menu-bar menu: the status lines, the API address to
// copy, the Load and Eject items, opening the main and the settings window, and `quit`.
void fillMenuContent(QMenu* menu, store::DailyModel& store, kit::Ports& ports, std::function<void()> quit);

// Fills `menu` through `fill`: a closed menu anew; an open one in place, so that it stays open, the
// hovered item and an open submenu with it, and only the items that differ change.
void refillMenu(QMenu* menu, const std::function<void(QMenu*)>& fill);

// Fills `menu` through `fill` as it opens and on each change of `store` while it is open, so that
// an open menu never offers what the store no longer allows; a closed menu costs nothing.
void fillAsShown(QMenu* menu, store::DailyModel& store, std::function<void(QMenu*)> fill);

}  // namespace shell
