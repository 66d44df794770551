#include "main_window.h"

#include <QLabel>

#include "app_identity.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("main");
  setWindowTitle(QString::fromUtf8(app_identity::display_name.data(),
                                   static_cast<qsizetype>(app_identity::display_name.size())));
  resize(app_identity::main_window_width, app_identity::main_window_height);
  auto* placeholder = new QLabel(windowTitle(), this);
  placeholder->setAlignment(Qt::AlignCenter);
  setCentralWidget(placeholder);
}
