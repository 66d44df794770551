#pragma once

#include <QString>

class QAction;
class QMenu;

namespace kit {

// Menus show names from outside (configurations, models, the status's
// lines): an item wider than this is cut in the middle with "…", so that a long
// name neither widens its menu past the screen nor hides the items after it.
int menuItemWidth(const QMenu* menu);

// Cuts every item of `menu` and of its submenus to menuItemWidth, the whole
// text in the item's tooltip (which the menus show). Line breaks and tabs
// show as spaces: a tab would start the shortcut's column. Run it after a
// menu is filled; running it again changes nothing.
void elideMenuItems(QMenu* menu);

// A menu of many items (a hundred configurations) is one column at most the screen's height that
// scrolls, not columns beside each other over the screen.
void scrollWhenTall(QMenu* menu);

// The whole text of an item that elideMenuItems cut, else its text.
QString wholeMenuText(const QAction* action);

}  // namespace kit
