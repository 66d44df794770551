#pragma once

#include <QString>
#include <concepts>
#include <string>
#include <string_view>

#include "l10n/localized.h"

class QAbstractButton;
class QDateTime;
class QLabel;
class QLocale;
class QWidget;

namespace kit {

inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string utf8(const QString& text) { return text.toStdString(); }

// A key in the language shown now, as a QString.
template <std::convertible_to<std::string_view>... Args>
QString L(std::string_view key, const Args&... arguments) {
  return qs(l10n::L(key, arguments...));
}

// Outside text (names, paths, tool output, problems) is never markup or a mnemonic. These put it
// into widgets in the one safe form for each place.
QString forTooltip(const QString& text);   // escaped where a tooltip would take it for markup
QString forMnemonic(const QString& text);  // "&" doubled, for menu items, buttons and tabs
void setPlainText(QLabel* label, const QString& text);
// A row follows its list's direction, a name's own direction only inside it: the label's alignment
// is read in the label's layout direction, not in its text's (Qt would right-align an Arabic name
// in a left-to-right list).
void alignInLayoutDirection(QLabel* label);
void setPlainTooltip(QWidget* widget, const QString& text);
void setButtonText(QAbstractButton* button, const QString& text);
// A wrapped text that names commands, paths and addresses ("./run.sh", "--mcp-http-port",
// "127.0.0.1:PORT"): each such run is kept on one line, where line breaking would cut it after a
// "/", "-", "." or ":".
QString withWholeCommands(const QString& text);

// A moment as a numeric date with a shortened time, in `locale`'s own order ("2026/12/15 9:00"). The
// C locale has no numeric short date of its own: it gets "2026-12-15 09:00".
QString numericDateTime(const QDateTime& moment, const QLocale& locale);
QString numericDateTime(const QDateTime& moment);  // in the user's locale

// The two properties the page harness's dump reads: the icon's symbol name and the colour role.
void setDumpProperties(QWidget* widget, const QString& symbol, const QString& role);

}  // namespace kit
