#include <QApplication>

#include "main_window.h"
#include "tray_menu.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Closing the window leaves the tray menu running, as a menu-bar app does.
  app.setQuitOnLastWindowClosed(false);
  MainWindow window;
  TrayMenu tray;
  window.show();
  return app.exec();
}
