#pragma once

#include <QObject>

class QMenu;
class QSystemTrayIcon;

// The menu-bar extra: a tray icon whose menu ends with Quit. Where the desktop
// has no tray the main window still works on its own.
class TrayMenu : public QObject {
  Q_OBJECT
 public:
  explicit TrayMenu(QObject* parent = nullptr);
  ~TrayMenu() override;
  QMenu* menu() const { return menu_; }

 private:
  QMenu* menu_;
  QSystemTrayIcon* icon_;
};
