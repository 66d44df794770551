// The page harness's dump of a list's rows.
#include "kit/row_list.h"

namespace kit {

namespace {

// Escapes quotes, backslashes and newlines so that a value stays on one line and its closing quote
// is unmistakable: a"b comes out as "a\"b".
QString dumpQuoted(const QString& text) {
  QString out = QStringLiteral("\"");
  for (QChar c : text) {
    if (c == QLatin1Char('"') || c == QLatin1Char('\\')) out += QLatin1Char('\\');
    if (c == QLatin1Char('\n')) {
      out += QLatin1String("\\n");
      continue;
    }
    out += c;
  }
  return out + QLatin1Char('"');
}

// An empty value gives no field at all, not name="", so callers can chain fields without testing
// each. The leading space parts it from what stands before. Both places are filled by one arg
// call, so a "%1" within the value stays as it is.
QString dumpField(const char* name, const QString& value) {
  return value.isEmpty() ? QString() : QStringLiteral(" %1=%2").arg(QLatin1String(name), dumpQuoted(value));
}

}  // namespace

// A header gives a single label line. Other rows give a "Row" line, then their parts indented by
// two spaces, in a fixed order that keeps dumps comparable.
QStringList rowDumpLines(const ListRow& row) {
  QStringList lines;
  if (row.kind == ListRow::Kind::header) {
    lines << QStringLiteral("QLabel") + dumpField("text", row.title);
    return lines;
  }
  QString head = QStringLiteral("Row") + dumpField("name", row.key);
  if (!row.enabled) head += QStringLiteral(" enabled=false opacity=0.5");
  lines << head;
  if (!row.symbol.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("symbol", row.symbol) +
                 dumpField("role", roleName(row.symbolRole));
  if (!row.title.isEmpty()) lines << QStringLiteral("  QLabel") + dumpField("text", row.title);
  if (row.star)
    lines << QStringLiteral("  QLabel name=\"star\"") + dumpField("tooltip", row.starTooltip) +
                 dumpField("symbol", QStringLiteral("star.fill"));
  if (!row.subtitle.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("text", row.subtitle) +
                 dumpField("role", roleName(row.subtitleRole));
  if (!row.detail.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("text", row.detail) +
                 dumpField("role", roleName(ColourRole::secondary));
  // Decided by the flag, not by the text: a shown badge with empty text still gets its line, only
  // without the text field.
  if (row.badgeShown) lines << QStringLiteral("  QLabel name=\"badge\"") + dumpField("text", row.badge);
  if (!row.mark.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("text", row.mark) +
                 dumpField("role", roleName(row.markRole));
  // The class name is looked up by the look's number, so the array has to follow the order of
  // RowButton::Look and grow with it.
  for (const auto& button : row.buttons) {
    // As the widget dump would write the button in sight.
    static const QString classes[] = {QStringLiteral("QPushButton"), QStringLiteral("QPushButton"),
                                      QStringLiteral("kit::Switch"), QStringLiteral("kit::SymbolButton")};
    // A symbol button's text goes out as its symbol field further down, and a toggle's is left
    // out.
    const bool worded = button.look == RowButton::Look::push || button.look == RowButton::Look::link;
    QString line = QStringLiteral("  ") + classes[int(button.look)] + dumpField("name", button.name) +
                   dumpField("text", worded ? button.text : QString()) + dumpField("tooltip", button.tooltip);
    if (!button.enabled) line += QStringLiteral(" enabled=false");
    if (button.look == RowButton::Look::toggle)
      line += button.checked ? QStringLiteral(" checked=true") : QStringLiteral(" checked=false");
    if (button.look == RowButton::Look::symbol)
      line += dumpField("symbol", button.text) + dumpField("role", roleName(button.role));
    lines << line;
  }
  return lines;
}

}  // namespace kit
