/*
 * Builds small label widgets whose text, colour and dump properties are set together, and lets
 * callers change them in place later. markLabel makes just the frame and the text label, then
 * leaves the rest to setMark, so first and later values take the same path.
 */
#include "agents/agent_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/text.h"

namespace agents {

QLabel* roleLabel(const QString& text, kit::ColourRole role, bool caption, QWidget* parent) {
  auto* label = new kit::WrappingLabel(parent);
  kit::setPlainText(label, text);
  label->setWordWrap(true);
  if (caption) label->setFont(kit::font(kit::FontRole::caption));
  kit::tint(label, role);
  kit::setDumpProperties(label, QString(), kit::roleName(role));
  return label;
}

void setLabelRole(QLabel* label, kit::ColourRole role) {
  kit::tint(label, role);
  kit::setDumpProperties(label, QString(), kit::roleName(role));
}

QWidget* markLabel(const QString& text, const QString& symbol, kit::ColourRole role, QWidget* parent) {
  auto* mark = new QWidget(parent);
  auto* row = new QHBoxLayout(mark);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* label = new QLabel(mark);
  // Tells the text label from the icon, which carries no such property, when setMark searches the
  // children.
  label->setProperty("markPart", QStringLiteral("text"));
  row->addWidget(label);
  setMark(mark, text, symbol, role);
  return mark;
}

void setMark(QWidget* mark, const QString& text, const QString& symbol, kit::ColourRole role) {
  QLabel* label = nullptr;
  QLabel* icon = nullptr;
  for (auto* part : mark->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
    (part->property("markPart").toString() == QLatin1String("text") ? label : icon) = part;
  if (symbol.isEmpty()) {
    // Deleting null does nothing, so a mark that had no symbol passes here too.
    delete icon;
  } else {
    if (!icon) {
      icon = new QLabel(mark);
      static_cast<QBoxLayout*>(mark->layout())->insertWidget(0, icon);
      // A child added to a shown parent stays hidden until shown itself; in a hidden mark it
      // appears along with the mark.
      if (!mark->isHidden()) icon->show();
    }
    // The colour is drawn into the pixmap, so a change of role needs a new one.
    icon->setPixmap(kit::symbolPixmap(symbol, kit::textColour(role, mark), 14, mark->devicePixelRatioF()));
  }
  kit::setPlainText(label, text);
  kit::tint(label, role);
  kit::setDumpProperties(mark, symbol, kit::roleName(role));
  mark->setAccessibleName(text);
}

QFont monospacedCaption() {
  QFont font = kit::font(kit::FontRole::monospaced);
  font.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
  return font;
}

void showItems(QLayout* layout) {
  // Spacers and nested layouts give a null widget and are skipped.
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* widget = layout->itemAt(i)->widget()) widget->show();
}

}  // namespace agents
