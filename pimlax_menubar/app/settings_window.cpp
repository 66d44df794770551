#include "app/settings_window.h"

#include <QVBoxLayout>

#include "kit/text.h"
#include "shell/placeholder.h"

namespace app {

SettingsWindow::SettingsWindow(DailyModel& store, kit::Ports& ports,
                               std::function<void(const QString&)> setLanguage, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports), setLanguage_(std::move(setLanguage)) {
  setObjectName(QStringLiteral("settings"));
  setWindowFlag(Qt::Window);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // The window is never smaller than its content allows.
  column->setSizeConstraint(QLayout::SetMinimumSize);
  rebuild();
}

void SettingsWindow::rebuild() {
  setWindowTitle(kit::L("設定"));
  // The panes come with the settings window's own screens; until then a named stand-in.
  QWidget* made = new shell::Placeholder(QStringLiteral("AppSettingsView"), {}, this);
  if (content_ != nullptr) {
    layout()->replaceWidget(content_, made);
    content_->deleteLater();
  } else {
    layout()->addWidget(made);
  }
  content_ = made;
}

}  // namespace app
