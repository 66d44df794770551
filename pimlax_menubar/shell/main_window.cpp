#include "shell/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenu>

#include "app_identity.h"
#include "kit/ports.h"
#include "kit/screen_fit.h"
#include "kit/text.h"
#include "shell/main_menu_bar.h"
#include "shell/main_view.h"
#include "shell/menu_content.h"

MainWindow::MainWindow(store::Parts store, kit::Ports& ports, QWidget* parent)
    : QMainWindow(parent), store_(store), ports_(ports) {
  setObjectName("main");
  setWindowTitle(kit::qs(app_identity::display_name));
  setMinimumSize(app_identity::main_window_min_width, app_identity::main_window_min_height);
  resize(app_identity::main_window_width, app_identity::main_window_height);
  rebuild();
  kit::keepOnScreen(this);
}

void MainWindow::rebuild() {
  view_ = new shell::MainView(store_, ports_, this);
  menus_ = new shell::MainMenuBar(store_, this);
  // The settings window's own item, as the Mac's application menu carries it with Command + comma.
  menus_->fileMenu()->addSeparator();
  QAction* settings = menus_->fileMenu()->addAction(kit::forMnemonic(kit::L("設定…")));
  settings->setObjectName(QStringLiteral("settings"));
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  connect(settings, &QAction::triggered, this, [this] { ports_.openSettings(QString()); });
  content_ = nullptr;
  if (carriesContent_) addContentMenu();
  setCentralWidget(view_);  // the old view goes
  setMenuBar(menus_);       // and the old menus
  fitViewUnderMenus();
}

void MainWindow::fitViewUnderMenus() {
  // The window's least size holds its menu bar too: the view takes the height the bar leaves, so
  // that at the least size nothing of the view lies past the window's bottom edge. The bar is
  // measured at the least width, where its menus would wrap first, in the language shown now.
  const int wrapped = menus_->heightForWidth(app_identity::main_window_min_width);
  const int bar = wrapped > 0 ? wrapped : menus_->sizeHint().height();
  const QSize least(app_identity::main_window_min_width, app_identity::main_window_min_height - bar);
  if (view_->minimumSize() != least) view_->setMinimumSize(least);
}

void MainWindow::carryMenuContent(std::function<void()> quit) {
  contentQuit_ = std::move(quit);
  const bool had = carriesContent_;
  carriesContent_ = true;
  if (!had) addContentMenu();
}

void MainWindow::addContentMenu() {
  // Last, where the menu-bar extra stands; under the product's name, which is not translated.
  content_ = menus_->addMenu(kit::forMnemonic(kit::qs(app_identity::display_name)));
  content_->setObjectName(QStringLiteral("MenuContent"));
  QMenu* content = content_;
  auto fill = [this](QMenu* menu) { shell::fillMenuContent(menu, store_, ports_, contentQuit_); };
  // Filled now, so that its quit key works with the menu closed; each opening reads the store anew,
  // and so does each change while it is open.
  fill(content);
  shell::fillAsShown(content, store_.shell, fill);
  fitViewUnderMenus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) emit closed();
}
