/*
 * Renders a symbol into the button's icon in its role's colour, and again when the symbol or the
 * palette changes.
 */
#include "kit/symbol_button.h"

#include <QEvent>

#include "kit/icons.h"
#include "kit/text.h"

namespace kit {

SymbolButton::SymbolButton(const QString& symbol, ColourRole role, int size, QWidget* parent)
    : QToolButton(parent), symbol_(symbol), role_(role), size_(size) {
  setAutoRaise(true);
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setFocusPolicy(Qt::TabFocus);
  setIconSize(QSize(size, size));
  setDumpProperties(this, symbol, roleName(role));
  redraw();
}

void SymbolButton::setSymbol(const QString& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  // Set again with the symbol, or the property would still name the old one.
  setDumpProperties(this, symbol, roleName(role_));
  redraw();
}

void SymbolButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) redraw();
}

// The icon is made with the colour of this moment, so a new palette needs a new icon.
void SymbolButton::redraw() { setIcon(symbolIcon(symbol_, colour(role_, this), size_)); }

}  // namespace kit
