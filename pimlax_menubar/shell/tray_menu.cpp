#include "shell/tray_menu.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>

#include "app_identity.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "shell/menu_content.h"
#include "store/shell_store.h"

TrayMenu::TrayMenu(store::Parts store, kit::Ports& ports, std::function<void()> quit, QObject* parent)
    : QObject(parent),
      store_(store),
      ports_(ports),
      quit_(std::move(quit)),
      menu_(new QMenu()),
      icon_(new QSystemTrayIcon(this)) {
  menu_->setObjectName(QStringLiteral("MenuContent"));
  rebuild();
  // Filled as it opens and on each change while open, never on a change while closed: naming every
  // configuration is the costly part of the menu, and the store changes many times a second at scale.
  shell::fillAsShown(menu_, store_.shell,
                     [this](QMenu* menu) { shell::fillMenuContent(menu, store_, ports_, quit_); });
  shell::prepareFirstOpening(menu_);
  store_.shell.onChanged(this, [this] { updateIcon(); });
  icon_->setToolTip(kit::qs(app_identity::display_name));
  icon_->setContextMenu(menu_);
  // The menu is the application's face: a plain click opens it too, as on the Mac's menu bar. The
  // context click's menu is the platform's to show.
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger || menu_->isVisible()) return;
    menu_->popup(QCursor::pos());
  });
  updateIcon();
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

TrayMenu::~TrayMenu() { delete menu_; }

bool TrayMenu::inTray() const { return icon_->isVisible(); }

void TrayMenu::rebuild() {
  shell::refillMenu(menu_, [this](QMenu* menu) { shell::fillMenuContent(menu, store_, ports_, quit_); });
}

void TrayMenu::updateIcon() {
  const QString symbol = kit::qs(store_.shell.symbol());
  if (icon_->property("symbol").toString() == symbol) return;
  icon_->setProperty("symbol", symbol);
  icon_->setIcon(kit::symbolIcon(symbol, QApplication::palette().color(QPalette::WindowText), 22));
}
