#pragma once

#include <QObject>
#include <functional>

#include "store/store_parts.h"

class QMenu;
class QSystemTrayIcon;

namespace kit {
class Ports;
}

// The menu-bar extra: a tray icon showing the store's symbol, whose menu is built from the store.
// The menu exists without the tray, so that it can be shown and tested anywhere; where the desktop
// has no tray the icon stays hidden and the main window carries the application.
class TrayMenu : public QObject {
  Q_OBJECT
 public:
  TrayMenu(store::Parts store, kit::Ports& ports, std::function<void()> quit, QObject* parent = nullptr);
  ~TrayMenu() override;
  QMenu* menu() const { return menu_; }
  // Whether the icon is in a tray.
  bool inTray() const;
  // Builds the menu again from the store (and the texts in the language shown now). The menu does
  // so itself each time it opens and on each change while it is open.
  void rebuild();

 private:
  void updateIcon();

  store::Parts store_;
  kit::Ports& ports_;
  std::function<void()> quit_;
  QMenu* menu_;
  QSystemTrayIcon* icon_;
};
