#include "kit/text.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

namespace kit {

QString forTooltip(const QString& text) {
  if (text.isEmpty()) return text;
  // An empty tooltip hides it; anything else is escaped and wrapped so Qt always treats it as
  // rich text of our making, never as markup of the source's making.
  return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
}

QString forMnemonic(const QString& text) {
  QString doubled = text;
  doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return doubled;
}

void setPlainText(QLabel* label, const QString& text) {
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
}

void setPlainTooltip(QWidget* widget, const QString& text) { widget->setToolTip(forTooltip(text)); }

void setButtonText(QAbstractButton* button, const QString& text) { button->setText(forMnemonic(text)); }

void setDumpProperties(QWidget* widget, const QString& symbol, const QString& role) {
  if (!symbol.isNull()) widget->setProperty("symbol", symbol);
  if (!role.isNull()) widget->setProperty("role", role);
}

}  // namespace kit
