#include "kit/text_drawing.h"

namespace kit {

QString oneLine(const QString& text, OneLine rule) {
  auto isBreak = [&rule](QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           (rule.unicodeSeparators && (c == QChar::LineSeparator || c == QChar::ParagraphSeparator));
  };
  QString line = text;
  if (rule.firstLineOnly) {
    // "\r\n" ends a line at its "\r"; a lone "\r" is a space, as drawText shows it.
    for (qsizetype i = 0; i < line.size(); ++i) {
      const QChar c = line[i];
      if (c != QLatin1Char('\r') && isBreak(c)) {
        line.truncate(i);
        break;
      }
    }
  }
  for (QChar& c : line)
    if (c == QLatin1Char('\t') || isBreak(c)) c = QLatin1Char(' ');
  return line;
}

}  // namespace kit
