#pragma once

#include <QFrame>
#include <QString>

#include "kit/colour_roles.h"

class QLabel;
class QVBoxLayout;

// The pieces the agent screens share: captions and
// a status mark of an optional symbol and a text in one colour role.
namespace agents {

// Plain text in a colour role, caption font when asked,
// wrapping.
QLabel* roleLabel(const QString& text, kit::ColourRole role, bool caption, QWidget* parent = nullptr);
// Sets a label made by roleLabel to another colour role.
void setLabelRole(QLabel* label, kit::ColourRole role);
// A mark: the symbol (when given) before the text, both in the role's colour.
QWidget* markLabel(const QString& text, const QString& symbol, kit::ColourRole role,
                   QWidget* parent = nullptr);
// Sets a mark made by markLabel to another text, symbol and role in place.
void setMark(QWidget* mark, const QString& text, const QString& symbol, kit::ColourRole role);
// The monospaced face at the caption's size.
QFont monospacedCaption();
// Shows every widget of a layout now (a row added to a shown panel would
// otherwise wait for a queued show).
void showItems(QLayout* layout);

}  // namespace agents
