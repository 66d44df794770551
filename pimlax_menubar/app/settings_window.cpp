#include "app/settings_window.h"

#include <QAction>
#include <QKeySequence>
#include <QVBoxLayout>

#include "kit/screen_fit.h"
#include "settings/app_settings_view.h"
#include "settings/general_pane.h"

namespace app {

SettingsWindow::SettingsWindow(store::Parts store, kit::Ports& ports,
                               std::function<void(const QString&)> setLanguage, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports), setLanguage_(std::move(setLanguage)) {
  setObjectName(QStringLiteral("settings"));
  setWindowFlag(Qt::Window);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // Never a fixed size: the panes scroll, and the window keeps its own limits.
  column->setSizeConstraint(QLayout::SetDefaultConstraint);
  resize(680, 560);
  // The Mac's Command-W: without a window manager the window has no frame to close it by.
  auto* close = new QAction(this);
  close->setObjectName(QStringLiteral("closeSettings"));
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  close->setShortcutContext(Qt::WindowShortcut);
  connect(close, &QAction::triggered, this, &QWidget::close);
  addAction(close);
  rebuild();
  kit::keepOnScreen(this);
}

void SettingsWindow::rebuild() {
  auto* made = new settings::AppSettingsView(store_, ports_, setLanguage_, this);
  connect(made, &settings::AppSettingsView::titleChanged, this, &QWidget::setWindowTitle);
  setWindowTitle(made->tabTitle());
  if (content_ != nullptr) {
    layout()->replaceWidget(content_, made);
    // Deleted later: the language pane that asked for the rebuild is still running.
    content_->hide();
    content_->deleteLater();
  } else {
    layout()->addWidget(made);
  }
  content_ = made;
  setLanguageNotSaved(languageNotSaved_);
}

void SettingsWindow::setLanguageNotSaved(const QString& text) {
  languageNotSaved_ = text;
  if (auto* general = content_->findChild<settings::GeneralPane*>()) general->setLanguageNotSaved(text);
}

void SettingsWindow::present() {
  content_->selectStoredTab();
  show();
  raise();
  activateWindow();
}

}  // namespace app
