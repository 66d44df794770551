#pragma once

#include <QHash>
#include <QString>

#include <functional>

#include "store/store_parts.h"

class QAction;
class QMenu;

namespace store {
class ShellStore;
}  // namespace store

namespace kit {
class Ports;
}

namespace shell {

// Fills a menu in place, item after item. Each item stands for something (its key, unique in its
// menu): an item the menu shows for the same thing is kept, and only what differs in it changes, so
// that filling a menu with what it shows makes no item and lays nothing out again. finish() drops
// what the fill did not place.
class MenuFill {
 public:
  explicit MenuFill(QMenu* menu) : menu_(menu) {}
  QMenu* menu() const { return menu_; }

  // An item showing `text` that runs `run` when chosen (none: an item that only tells). A kept item
  // runs what this fill gives it.
  QAction* item(const QString& key, const QString& text, std::function<void()> run = {});
  QAction* separator(const QString& key);
  QMenu* submenu(const QString& key, const QString& title);
  // An action that the menu's owner keeps (a command whose shortcut works with the menu closed).
  void fixed(QAction* action);
  void finish();

 private:
  QAction* at(qsizetype i) const;
  bool madeHere(const QAction* action) const;
  QAction* kept(const QString& key);
  void place(QAction* action);

  QMenu* menu_;
  qsizetype next_ = 0;
  bool indexed_ = false;
  QHash<QString, QAction*> later_;
};

// The most configurations the Load submenu names; past them it ends in an item that shows them all.
inline constexpr int mostLoadItems = 30;

// The Load submenu and the Eject items, the next items of `fill`: the same items in the tray menu
// and in the main window's model menu. Each Eject item acts on the entry it was read from. A Load
// submenu cut at mostLoadItems ends in an item that runs `showAll`.
void addLoadEjectItems(MenuFill& fill, const store::Parts& store, std::function<void()> showAll);

// Fills `menu` (in place, as MenuFill does) with the menu-bar menu: the status lines, the API address to
// copy, the Load and Eject items, opening the main and the settings window, and `quit`.
void fillMenuContent(QMenu* menu, const store::Parts& store, kit::Ports& ports, std::function<void()> quit);

// Fills `menu` through `fill`, which fills it in place: a closed menu directly; an open one through a
// menu filled anew whose items it takes over, so that it stays open, the hovered item and an open
// submenu with it, and only the items that differ change.
void refillMenu(QMenu* menu, const std::function<void(QMenu*)>& fill);

// Fills `menu` through `fill` as it opens and on each change of `store` while it is open, so that
// an open menu never offers what the store no longer allows; a closed menu costs nothing.
void fillAsShown(QMenu* menu, store::ShellStore& store, std::function<void(QMenu*)> fill);

// Draws the closed `menu`'s items once, off screen, a while after it is made and one item at each
// turn of the event loop: its first opening then finds its labels measured and their emoji's
// pictures decoded and cached where it draws them, instead of doing all of that as it opens.
void prepareFirstOpening(QMenu* menu);

}  // namespace shell
