/*
 * Puts an icon in the system tray, where the desktop has one, with a menu that quits the
 * application.
 */
#include "tray_menu.h"

#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

TrayMenu::TrayMenu(QObject* parent) : QObject(parent), menu_(new QMenu()), icon_(new QSystemTrayIcon(this)) {
  QAction* quit = menu_->addAction(QStringLiteral("Quit"));
  quit->setObjectName("quit");
  connect(quit, &QAction::triggered, qApp, &QApplication::quit);
  icon_->setIcon(qApp->style()->standardIcon(QStyle::SP_ComputerIcon));
  icon_->setToolTip(QStringLiteral("zuNOR"));
  icon_->setContextMenu(menu_);
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

// setContextMenu takes no ownership and the menu has no parent; the icon is a child of this
// object.
TrayMenu::~TrayMenu() { delete menu_; }
