#pragma once

#include <QMainWindow>

class DailyModel;

namespace kit {
class Ports;
}

namespace shell {
class MainView;
}

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(DailyModel& store, kit::Ports& ports, QWidget* parent = nullptr);
  shell::MainView* mainView() const { return view_; }

 private:
  shell::MainView* view_;
};
