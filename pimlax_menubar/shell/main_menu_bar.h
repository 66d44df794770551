#pragma once

#include <QMenuBar>

#include "store/store_parts.h"

class QAction;
class QMenu;

namespace shell {

// The main window's menus: File (a new configuration), View (the screens) and the model menu (load
// the open configuration, the Load and Eject items, refresh, Doctor). Shortcuts use Ctrl where the
// Mac uses Command.
class MainMenuBar : public QMenuBar {
  Q_OBJECT
 public:
  explicit MainMenuBar(store::Parts store, QWidget* parent = nullptr);

  QMenu* fileMenu() const { return file_; }
  QMenu* viewMenu() const { return view_; }
  QMenu* modelMenu() const { return model_; }
  QAction* newConfigurationAction() const { return newConfiguration_; }
  QAction* imagesAction() const { return images_; }
  QAction* loadOpenAction() const { return loadOpen_; }
  QAction* doctorAction() const { return doctor_; }
  // Follows the store: what is shown and enabled. The model menu's Load and Eject items are made
  // as it opens.
  void redraw();

 private:
  void rebuildModelMenu();
  void fillModelMenu(QMenu* menu);

  store::Parts store_;
  QMenu* file_;
  QMenu* view_;
  QMenu* model_;
  QAction* newConfiguration_;
  QAction* images_;
  QAction* loadOpen_;
  QAction* refresh_;
  QAction* doctor_;
};

}  // namespace shell
