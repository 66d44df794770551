#pragma once

#include <QMainWindow>

class DailyModel;

namespace kit {
class Ports;
}

namespace shell {
class MainMenuBar;
class MainView;
}  // namespace shell

// The window "main": the main view under the application's menus.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(DailyModel& store, kit::Ports& ports, QWidget* parent = nullptr);
  shell::MainView* mainView() const { return view_; }
  shell::MainMenuBar* menus() const { return menus_; }
  // Makes the content and the menus anew (their texts in the language shown now, their view state
  // at its start).
  void rebuild();

 signals:
  // The user closed the window.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  DailyModel& store_;
  kit::Ports& ports_;
  shell::MainView* view_ = nullptr;
  shell::MainMenuBar* menus_ = nullptr;
};
