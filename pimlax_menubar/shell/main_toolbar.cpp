/*
 * Builds the strip of controls at the top of the main window from the model that pages::toolbar()
 * gives, and turns clicks into changes elsewhere. The constructor makes the widgets once; redraw()
 * afterwards only adjusts the picker from the store. A click changes the store or asks the ports
 * for the settings window, and the toolbar keeps no selection state itself, so its owner has to
 * call redraw() after a change that concerns the picker.
 */
#include "shell/main_toolbar.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>

#include "kit/colour_roles.h"
#include "kit/ports.h"
#include "kit/segmented_picker.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "shell/commands.h"
#include "store/settings_state.h"
#include "store/shell_store.h"

namespace shell {

MainToolbar::MainToolbar(store::ShellStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("toolbar"));
  // Asked with true whatever the store says, so the picker is built even while image generation is
  // off; redraw() then decides whether it shows.
  const pages::Toolbar model = pages::toolbar(true);
  QStringList segments;
  for (const std::string& key : model.pickerSegments) segments << kit::L(key);
  picker_ = new kit::SegmentedPicker(segments, this);
  picker_->setObjectName(QStringLiteral("imagesPicker"));
  picker_->setFixedWidth(model.pickerWidth);
  // Segment 1 stands for images and 0 for the dashboard; redraw() maps the same way back, so a new
  // segment order must change both.
  connect(picker_, &kit::SegmentedPicker::picked, this,
          [this](int index) { store_.setShowImages(index == 1); });

  auto* trailing = new QHBoxLayout;
  trailing->setSpacing(4);
  trailing->addStretch(1);
  for (const pages::ToolbarButton& item : model.buttons) {
    auto* button = new kit::SymbolButton(kit::qs(item.symbol), kit::ColourRole::secondary, 18, this);
    button->setObjectName(kit::qs(item.symbol));
    kit::setPlainTooltip(button, kit::L(item.help));
    button->setAccessibleName(kit::L(item.help));
    button->setFixedSize(32, 28);
    // The action is captured by value: item refers into the local model, which is gone once the
    // constructor returns.
    connect(button, &QToolButton::clicked, this, [this, action = item.action] { act(action); });
    trailing->addWidget(button);
    buttons_.push_back(button);
  }

  // Three columns, the outer two alike, so the picker stands in the middle of the window.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(12, 8, 12, 8);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(2, 1);
  grid->addWidget(picker_, 0, 1, Qt::AlignCenter);
  grid->addLayout(trailing, 0, 2);
  setFixedHeight(46);
  redraw();
}

void MainToolbar::redraw() {
  picker_->setVisible(pages::toolbar(store_.comfyEnabled()).picker);
  picker_->setCurrent(store_.showImages() ? 1 : 0);
  QWidget::update();
}

void MainToolbar::act(pages::ToolbarAction action) {
  switch (action) {
    case pages::ToolbarAction::showConfigs:
      store_.setSelection(pages::Selection::configs());
      return;
    case pages::ToolbarAction::showLibrary:
      store_.setSelection(pages::Selection::library());
      return;
    case pages::ToolbarAction::refresh:
      commands::refresh(store_);
      return;
    case pages::ToolbarAction::openSettings:
      ports_.openSettings(QString());
      return;
  }
}

void MainToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
  // A one-pixel line along the bottom edge: at the fixed height of 46 it fills row 45.
  painter.fillRect(QRect(0, height() - 1, width(), 1), kit::colour(kit::ColourRole::separator, this));
}

}  // namespace shell
