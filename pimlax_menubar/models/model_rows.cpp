/*
 * Makes the labels and buttons of list rows so that the labels can be tinted again later without
 * their makers. A label carries its role, and a symbol label also its symbol and font, as dynamic
 * properties, and tint() works from these alone. The properties must therefore be written before
 * tint() is called, and retintRoles() finds its labels by the role property.
 */
#include "models/model_rows.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kit/icons.h"
#include "kit/text.h"

namespace models::look {

namespace {

const char* const roleProperty = "modelsRole";
const char* const symbolProperty = "modelsSymbol";
const char* const fontProperty = "modelsFont";

void tint(QLabel* label) {
  const auto role = static_cast<kit::ColourRole>(label->property(roleProperty).toInt());
  const QString symbol = label->property(symbolProperty).toString();
  if (!symbol.isEmpty()) {
    // roleSymbol() never sets the font on the label, so the height comes from the stored font
    // role.
    const int size =
        QFontMetrics(kit::font(static_cast<kit::FontRole>(label->property(fontProperty).toInt()))).height();
    // The colour is part of the pixmap, so a new colour means drawing the symbol again.
    label->setPixmap(
        kit::symbolPixmap(symbol, kit::textColour(role, label), size, label->devicePixelRatioF()));
    return;
  }
  kit::tint(label, role);
}

}  // namespace

QLabel* roleText(const QString& text, kit::ColourRole role, kit::FontRole font, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, text);
  label->setFont(kit::font(font));
  label->setProperty(roleProperty, static_cast<int>(role));
  kit::setDumpProperties(label, QString(), kit::roleName(role));
  tint(label);
  return label;
}

void setRoleText(QLabel* label, const QString& text, kit::ColourRole role) {
  kit::setPlainText(label, text);
  label->setProperty(roleProperty, static_cast<int>(role));
  kit::setDumpProperties(label, QString(), kit::roleName(role));
  tint(label);
}

void tintAs(QLabel* label, kit::ColourRole role) {
  // Also enrols a label made elsewhere, which retintRoles() would otherwise pass over.
  label->setProperty(roleProperty, static_cast<int>(role));
  kit::setDumpProperties(label, QString(), kit::roleName(role));
  tint(label);
}

QLabel* roleSymbol(const QString& symbol, kit::ColourRole role, kit::FontRole font, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setProperty(roleProperty, static_cast<int>(role));
  label->setProperty(symbolProperty, symbol);
  label->setProperty(fontProperty, static_cast<int>(font));
  kit::setDumpProperties(label, symbol, kit::roleName(role));
  tint(label);
  return label;
}

QPushButton* rowButton(const QString& name, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setFlat(true);
  button->setAccessibleName(name);
  auto* line = new QHBoxLayout(button);
  line->setContentsMargins(6, 4, 6, 4);
  line->setSpacing(8);
  return button;
}

void retintRoles(QWidget* top) {
  for (auto* label : top->findChildren<QLabel*>())
    if (label->property(roleProperty).isValid()) tint(label);
}

}  // namespace models::look
