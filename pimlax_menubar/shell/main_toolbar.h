#pragma once

#include <QWidget>
#include <vector>

#include "pages/main_view_model.h"

namespace store {
class ShellStore;
}  // namespace store

namespace kit {
class Ports;
class SegmentedPicker;
class SymbolButton;
}  // namespace kit

namespace shell {

// The main window's toolbar: the dashboard / image-generation picker in the middle while images
// are offered, and the configuration, library, refresh and settings buttons at the trailing end.
class MainToolbar : public QWidget {
  Q_OBJECT
 public:
  MainToolbar(store::ShellStore& store, kit::Ports& ports, QWidget* parent = nullptr);
  // Follows the store: the picker's presence and its segment.
  void redraw();
  kit::SegmentedPicker* picker() const { return picker_; }
  const std::vector<kit::SymbolButton*>& buttons() const { return buttons_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void act(pages::ToolbarAction action);

  store::ShellStore& store_;
  kit::Ports& ports_;
  kit::SegmentedPicker* picker_ = nullptr;
  std::vector<kit::SymbolButton*> buttons_;
};

}  // namespace shell
