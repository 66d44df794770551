#include "kit/text.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QStyle>
#include <QTextDocument>
#include <QWidget>

#include "kit/elided_label.h"

namespace kit {

QString numericDateTime(const QDateTime& moment, const QLocale& locale) {
  // The C locale's short formats name the month and keep the seconds.
  if (locale.language() == QLocale::C) return moment.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  return locale.toString(moment.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(moment.time(), QLocale::ShortFormat);
}

QString numericDateTime(const QDateTime& moment) { return numericDateTime(moment, QLocale::system()); }

QString forTooltip(const QString& text) {
  // Qt shows a tooltip as rich text exactly when it might be rich text; only then is it escaped
  // and wrapped, so it shows literally, and every other text stays as it is.
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
}

QString forMnemonic(const QString& text) {
  QString doubled = text;
  doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return doubled;
}

QString withWholeCommands(const QString& text) {
  const auto graphic = [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; };
  QString out;
  out.reserve(text.size() + 8);
  for (qsizetype at = 0; at < text.size(); ++at) {
    const QChar c = text[at];
    out += c;
    const bool joins =
        c == QLatin1Char('/') || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char(':');
    // Inside a run of ASCII: "./" of "./run.sh" ends no line; a run's last character (a full stop) does.
    if (joins && at > 0 && graphic(text[at - 1]) && at + 1 < text.size() && graphic(text[at + 1]))
      out += QChar(0x2060);  // word joiner
  }
  return out;
}

void alignInLayoutDirection(QLabel* label) {
  const Qt::Alignment alignment = label->alignment();
  if (!(alignment & Qt::AlignAbsolute))
    label->setAlignment(QStyle::visualAlignment(label->layoutDirection(), alignment));
}

void setPlainText(QLabel* label, const QString& text) {
  alignInLayoutDirection(label);
  // The labels that cut outside text keep the whole of it and show what fits.
  if (auto* elided = qobject_cast<ElidedLabel*>(label)) return elided->setFullText(text);
  if (auto* lines = qobject_cast<LinesLabel*>(label)) return lines->setFullText(text);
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
