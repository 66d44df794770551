#include "models/model_rows.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include "kit/icons.h"
#include "kit/text.h"

namespace models::look {

namespace {

const char* const roleProperty = "modelsRole";
const char* const symbolProperty = "modelsSymbol";
const char* const fontProperty = "modelsFont";

void tint(QLabel* label) {
  const auto role = roleNamed(label->property(roleProperty).toString().toStdString());
  const QString symbol = label->property(symbolProperty).toString();
  if (!symbol.isEmpty()) {
    const int size =
        QFontMetrics(kit::font(static_cast<kit::FontRole>(label->property(fontProperty).toInt()))).height();
    label->setPixmap(
        kit::symbolPixmap(symbol, kit::textColour(role, label), size, label->devicePixelRatioF()));
    return;
  }
  kit::tint(label, role);
}

}  // namespace

kit::ColourRole roleNamed(const std::string& role) {
  if (role == "green") return kit::ColourRole::green;
  if (role == "orange") return kit::ColourRole::orange;
  if (role == "yellow") return kit::ColourRole::yellow;
  if (role == "accent") return kit::ColourRole::accent;
  if (role == "red") return kit::ColourRole::red;
  if (role == "primary") return kit::ColourRole::primary;
  return kit::ColourRole::secondary;
}

QLabel* roleText(const QString& text, const std::string& role, kit::FontRole font, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, text);
  label->setFont(kit::font(font));
  label->setProperty(roleProperty, QString::fromStdString(role));
  kit::setDumpProperties(label, QString(), kit::roleName(roleNamed(role)));
  tint(label);
  return label;
}

void setRoleText(QLabel* label, const QString& text, const std::string& role) {
  kit::setPlainText(label, text);
  label->setProperty(roleProperty, QString::fromStdString(role));
  kit::setDumpProperties(label, QString(), kit::roleName(roleNamed(role)));
  tint(label);
}

void tintAs(QLabel* label, const std::string& role) {
  label->setProperty(roleProperty, QString::fromStdString(role));
  kit::setDumpProperties(label, QString(), kit::roleName(roleNamed(role)));
  tint(label);
}

QLabel* roleSymbol(const QString& symbol, const std::string& role, kit::FontRole font, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setProperty(roleProperty, QString::fromStdString(role));
  label->setProperty(symbolProperty, symbol);
  label->setProperty(fontProperty, static_cast<int>(font));
  kit::setDumpProperties(label, symbol, kit::roleName(roleNamed(role)));
  tint(label);
  return label;
}

MiddleCutLabel::MiddleCutLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  kit::setPlainText(this, text);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize MiddleCutLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void MiddleCutLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
  style()->drawItemText(&painter, area, int(alignment()), option.palette, isEnabled(), shown,
                        foregroundRole());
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
