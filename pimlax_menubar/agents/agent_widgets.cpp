#include "agents/agent_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/text.h"

namespace agents {

namespace {

kit::ColourRole agentRoleNamed(const QString& role) {
  if (role == QLatin1String("green")) return kit::ColourRole::green;
  if (role == QLatin1String("orange")) return kit::ColourRole::orange;
  if (role == QLatin1String("red")) return kit::ColourRole::red;
  if (role == QLatin1String("primary")) return kit::ColourRole::primary;
  return kit::ColourRole::secondary;
}

void tintAgentLabel(QWidget* widget, const QString& role) { kit::tint(widget, agentRoleNamed(role)); }

}  // namespace

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(6);
  auto* title = new QLabel(header, this);
  title->setFont(kit::font(kit::FontRole::headline));
  title->setContentsMargins(4, 0, 0, 0);
  outer->addWidget(title);
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("formPanel"));
  panel->setFrameShape(QFrame::StyledPanel);
  panel->setAutoFillBackground(true);
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Base));
  panel->setPalette(palette);
  body_ = new QVBoxLayout(panel);
  body_->setContentsMargins(12, 10, 12, 10);
  body_->setSpacing(8);
  outer->addWidget(panel);
}

QLabel* roleLabel(const QString& text, const QString& role, bool caption, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, text);
  label->setWordWrap(true);
  if (caption) label->setFont(kit::font(kit::FontRole::caption));
  tintAgentLabel(label, role);
  kit::setDumpProperties(label, QString(), role);
  return label;
}

void setLabelRole(QLabel* label, const QString& role) {
  tintAgentLabel(label, role);
  kit::setDumpProperties(label, QString(), role);
}

QWidget* markLabel(const QString& text, const QString& symbol, const QString& role, QWidget* parent) {
  auto* mark = new QWidget(parent);
  auto* row = new QHBoxLayout(mark);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* label = new QLabel(mark);
  label->setProperty("markPart", QStringLiteral("text"));
  row->addWidget(label);
  setMark(mark, text, symbol, role);
  return mark;
}

void setMark(QWidget* mark, const QString& text, const QString& symbol, const QString& role) {
  QLabel* label = nullptr;
  QLabel* icon = nullptr;
  for (auto* part : mark->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
    (part->property("markPart").toString() == QLatin1String("text") ? label : icon) = part;
  if (symbol.isEmpty()) {
    delete icon;
  } else {
    if (!icon) {
      icon = new QLabel(mark);
      static_cast<QBoxLayout*>(mark->layout())->insertWidget(0, icon);
      if (!mark->isHidden()) icon->show();
    }
    icon->setPixmap(kit::symbolPixmap(symbol, kit::textColour(agentRoleNamed(role), mark), 14,
                                      mark->devicePixelRatioF()));
  }
  kit::setPlainText(label, text);
  tintAgentLabel(label, role);
  kit::setDumpProperties(mark, symbol, role);
  mark->setAccessibleName(text);
}

QFont monospacedCaption() {
  QFont font = kit::font(kit::FontRole::monospaced);
  font.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
  return font;
}

void showItems(QLayout* layout) {
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* widget = layout->itemAt(i)->widget()) widget->show();
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Out of the tree at once; deleted later, as it may be the sender.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    if (QLayout* inner = item->layout()) {
      clearLayout(inner);
    }
    delete item;
  }
}

}  // namespace agents
