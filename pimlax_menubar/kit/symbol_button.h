#pragma once

#include <QToolButton>

#include "kit/colour_roles.h"

namespace kit {

// A plain button showing one of the kit's symbols in a colour role; it redraws the symbol when
// the palette changes, so it follows the light or dark appearance.
class SymbolButton : public QToolButton {
  Q_OBJECT
 public:
  SymbolButton(const QString& symbol, ColourRole role, int size, QWidget* parent = nullptr);
  QString symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redraw();
  QString symbol_;
  ColourRole role_;
  int size_;
};

}  // namespace kit
