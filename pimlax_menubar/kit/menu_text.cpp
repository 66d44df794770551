#include "kit/menu_text.h"

#include <QAction>
#include <QFontMetrics>
#include <QMenu>
#include <QProxyStyle>
#include <QVariant>

#include "kit/text.h"
#include "kit/text_memo.h"

namespace kit {

namespace {

const char* const wholeKey = "zunorWholeText";
const char* const shownKey = "zunorShownText";

// An item's text as the user reads it: "&&" is one "&".
QString readable(const QString& text) {
  QString out = text;
  out.replace(QStringLiteral("&&"), QStringLiteral("&"));
  for (QChar& c : out)
    if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
  return out;
}

// A lone "&" marks a mnemonic: the item is a fixed command ("&File"), never an outside name.
bool hasMnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) continue;
    if (text[i + 1] != QLatin1Char('&')) return true;
    ++i;
  }
  return false;
}

// The menu's style with one change: a menu taller than its screen scrolls rather than opening
// further columns beside the first.
class ScrollingMenuStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_Menu_Scrollable) return 1;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

}  // namespace

int menuItemWidth(const QMenu* menu) {
  const QFontMetrics metrics(menu->font());
  return qMax(360, metrics.averageCharWidth() * 64);
}

QString wholeMenuText(const QAction* action) {
  const QVariant whole = action->property(wholeKey);
  if (whole.isValid() && action->text() == action->property(shownKey).toString()) return whole.toString();
  return readable(action->text());
}

void elideMenuItems(QMenu* menu) {
  menu->setToolTipsVisible(true);
  const int width = menuItemWidth(menu);
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    if (QMenu* sub = action->menu()) elideMenuItems(sub);
    const QString text = action->text();
    if (hasMnemonic(text)) continue;
    const QString whole = wholeMenuText(action);
    // Cut in the middle: names of one kind often differ only at their end ("… Q4", "… Q8").
    const QString shown = elidedText(menu->font(), whole, Qt::ElideMiddle, width);
    if (shown == whole && text == forMnemonic(whole)) continue;
    const QString item = forMnemonic(shown);
    action->setText(item);
    action->setProperty(wholeKey, whole);
    action->setProperty(shownKey, item);
    if (shown != whole) action->setToolTip(forTooltip(whole));
  }
}

void scrollWhenTall(QMenu* menu) {
  const QString name = QStringLiteral("scrollingMenuStyle");
  if (menu->findChild<QStyle*>(name, Qt::FindDirectChildrenOnly) != nullptr) return;
  // Owned by the menu, so that it goes with it.
  auto* style = new ScrollingMenuStyle;
  style->setObjectName(name);
  style->setParent(menu);
  menu->setStyle(style);
}

}  // namespace kit
