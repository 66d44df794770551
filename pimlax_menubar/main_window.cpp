/*
 * Gives the main window its object name, title and starting size, and puts a shell::MainView built
 * on the store and ports in its centre.
 */
#include "main_window.h"

#include "app_identity.h"
#include "kit/text.h"
#include "shell/main_view.h"

MainWindow::MainWindow(DailyModel& store, kit::Ports& ports, QWidget* parent) : QMainWindow(parent) {
  setObjectName("main");
  setWindowTitle(kit::qs(app_identity::display_name));
  resize(app_identity::main_window_width, app_identity::main_window_height);
  view_ = new shell::MainView(store, ports, this);
  setCentralWidget(view_);
}
