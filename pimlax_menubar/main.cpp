#include <QApplication>
#include <QSettings>

#include "kit/desktop_ports.h"
#include "kit/store_ui_adapter.h"
#include "main_window.h"
#include "store/daily_model.h"
#include "tray_menu.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Closing the window leaves the tray menu running, as a menu-bar app does.
  app.setQuitOnLastWindowClosed(false);
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("zuNOR"),
                     QStringLiteral("zuNOR"));
  kit::DesktopPorts ports;
  MainWindow* shown = nullptr;
  kit::StoreUiAdapter ui(ports, [&shown]() -> QWidget* { return shown; });
  DailyModel::Dependencies dependencies;
  dependencies.settings = &settings;
  dependencies.ui = &ui;
  DailyModel store(std::move(dependencies), true);
  MainWindow window(store, ports);
  shown = &window;
  QObject::connect(&ports, &kit::DesktopPorts::mainWindowRequested, &window, [&window] {
    window.show();
    window.raise();
    window.activateWindow();
  });
  TrayMenu tray;
  window.show();
  return app.exec();
}
