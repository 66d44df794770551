#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <string>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"

// The pieces the model list pages share: tinted texts and symbols named by
// the page models' colour roles, one-line titles cut in the middle, and rows
// that are one flat button.
namespace models::look {

// Plain text in the role's colour and the given font; the dump shows the role.
QLabel* roleText(const QString& text, kit::ColourRole role, kit::FontRole font, QWidget* parent);
// New words and colour for a role text made by roleText.
void setRoleText(QLabel* label, const QString& text, kit::ColourRole role);
// Gives any label (one that cuts its text, say) the role's colour, kept across theme changes.
void tintAs(QLabel* label, kit::ColourRole role);
// The symbol in the role's colour at the font's height; the dump shows both.
QLabel* roleSymbol(const QString& symbol, kit::ColourRole role, kit::FontRole font, QWidget* parent);

// A flat button whose whole area is the row laid out in `layout()`; its
// accessible name is `name`, so steps can press it by that.
QPushButton* rowButton(const QString& name, QWidget* parent);

// Re-tints every role text and symbol under `top` after the palette changed.
void retintRoles(QWidget* top);

}  // namespace models::look
