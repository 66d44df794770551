#include "shell/main_menu_bar.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include "kit/menu_text.h"
#include "kit/text.h"
#include "shell/commands.h"
#include "shell/menu_content.h"
#include "store/settings_state.h"
#include "store/shell_store.h"
#include "store/status_state.h"

namespace shell {

namespace {

QAction* command(QMenu* menu, const QString& title, const QKeySequence& shortcut, const char* name) {
  QAction* action = menu->addAction(title);
  action->setObjectName(QLatin1String(name));
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  return action;
}

}  // namespace

MainMenuBar::MainMenuBar(store::Parts store, QWidget* parent) : QMenuBar(parent), store_(store) {
  setObjectName(QStringLiteral("menuBar"));
  // The usual mnemonics, as Alt opens a menu bar's menus here.
  file_ = addMenu(kit::L("ファイル(&F)"));
  view_ = addMenu(kit::L("表示(&V)"));
  model_ = addMenu(kit::L("モデル(&M)"));
  file_->setObjectName(QStringLiteral("fileMenu"));
  view_->setObjectName(QStringLiteral("viewMenu"));
  model_->setObjectName(QStringLiteral("modelMenu"));

  newConfiguration_ =
      command(file_, kit::L("新しい構成"), QKeySequence(Qt::CTRL | Qt::Key_N), "newConfiguration");
  connect(newConfiguration_, &QAction::triggered, this, [this] { commands::newConfiguration(store_.shell); });

  QAction* dashboard =
      command(view_, kit::L("ダッシュボード"), QKeySequence(Qt::CTRL | Qt::Key_0), "dashboard");
  connect(dashboard, &QAction::triggered, this, [this] { commands::showDashboard(store_.shell); });
  images_ = command(view_, kit::L("画像生成"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I), "images");
  connect(images_, &QAction::triggered, this, [this] { commands::showImages(store_.shell); });
  QAction* configurations =
      command(view_, kit::L("構成"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K), "configurations");
  connect(configurations, &QAction::triggered, this, [this] { commands::showConfigurations(store_.shell); });
  QAction* library =
      command(view_, kit::L("モデルライブラリ"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L), "library");
  connect(library, &QAction::triggered, this, [this] { commands::showLibrary(store_.shell); });
  view_->addSeparator();

  loadOpen_ = new QAction(kit::L("開いている構成を Load"), this);
  loadOpen_->setObjectName(QStringLiteral("loadOpenConfiguration"));
  loadOpen_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  connect(loadOpen_, &QAction::triggered, this, [this] { commands::loadOpenConfiguration(store_.shell); });
  doctor_ = new QAction(QStringLiteral("Doctor"), this);
  doctor_->setObjectName(QStringLiteral("doctor"));
  connect(doctor_, &QAction::triggered, this, [this] { commands::doctor(store_.shell); });
  refresh_ = new QAction(kit::L("更新"), this);
  refresh_->setObjectName(QStringLiteral("refresh"));
  refresh_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  connect(refresh_, &QAction::triggered, this, [this] { commands::refresh(store_.shell); });

  rebuildModelMenu();
  // The Load and Eject items are made as the menu opens and on each change while it is open, never
  // on a change while it is closed (their names are the costly part); the fixed commands stay in it,
  // so that their shortcuts work closed.
  shell::fillAsShown(model_, store_.shell, [this](QMenu* menu) { fillModelMenu(menu); });
  shell::prepareFirstOpening(model_);
  store_.shell.onChanged(this, [this] { redraw(); });
  redraw();
}

void MainMenuBar::redraw() {
  images_->setVisible(store_.shell.comfyEnabled());
  loadOpen_->setEnabled(commands::canLoadOpenConfiguration(store_.shell));
  doctor_->setEnabled(!store_.shell.command());
}

void MainMenuBar::rebuildModelMenu() {
  shell::refillMenu(model_, [this](QMenu* menu) { fillModelMenu(menu); });
}

void MainMenuBar::fillModelMenu(QMenu* menu) {
  // The three fixed commands are the bar's own (their shortcuts work with the menu closed); the rest
  // follows the store.
  shell::MenuFill fill(menu);
  fill.fixed(loadOpen_);
  shell::addLoadEjectItems(fill, store_, [this] { commands::showConfigurations(store_.shell); });
  fill.separator(QStringLiteral("commands-"));
  fill.fixed(refresh_);
  fill.fixed(doctor_);
  fill.finish();
  kit::elideMenuItems(menu);
}

}  // namespace shell
