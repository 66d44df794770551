#pragma once

#include <QMainWindow>
#include <functional>

#include "store/store_parts.h"

class QMenu;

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
  MainWindow(store::Parts store, kit::Ports& ports, QWidget* parent = nullptr);
  shell::MainView* mainView() const { return view_; }
  shell::MainMenuBar* menus() const { return menus_; }
  // Makes the content and the menus anew (their texts in the language shown now, their view state
  // at its start).
  void rebuild();
  // Where the desktop has no tray, the tray menu's content is a menu of this window's own, its quit
  // item running `quit`; from now on, rebuilds included.
  void carryMenuContent(std::function<void()> quit);
  // That menu; none while the tray carries the content.
  QMenu* contentMenu() const { return content_; }

 signals:
  // The user closed the window.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  store::Parts store_;
  kit::Ports& ports_;
  shell::MainView* view_ = nullptr;
  shell::MainMenuBar* menus_ = nullptr;
  QMenu* content_ = nullptr;
  std::function<void()> contentQuit_;
  bool carriesContent_ = false;

  void addContentMenu();
  // Gives the view the least size that the window's leaves it below the menu bar.
  void fitViewUnderMenus();
};
