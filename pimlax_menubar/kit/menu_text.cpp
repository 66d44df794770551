#include "kit/menu_text.h"

#include <QAction>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QVariant>

#include <vector>

#include "kit/kept_text.h"
#include "kit/middle_cut.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "kit/text_memo.h"
#include "kit/text_runs.h"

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

// The menus' style. An item's label with emoji is written from its pieces, each shaped once and
// kept: the style itself would shape the whole label at each paint, twice (once to cut it), and
// each shaping decodes every emoji's picture again. The label is written where, and as, the style
// writes it: a label it would cut or that marks a mnemonic is left to the style.
class KeptLabelMenuStyle : public QProxyStyle {
 public:
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || item == nullptr || !drawKeptLabel(*item, painter, widget))
      QProxyStyle::drawControl(element, option, painter, widget);
  }

 private:
  bool drawKeptLabel(const QStyleOptionMenuItem& item, QPainter* painter, const QWidget* widget) const {
    if (item.menuItemType != QStyleOptionMenuItem::Normal &&
        item.menuItemType != QStyleOptionMenuItem::SubMenu)
      return false;
    const qsizetype tab = item.text.indexOf(QLatin1Char('\t'));
    const QString label = tab < 0 ? item.text : item.text.left(tab);
    if (!hasEmoji(label) || hasMnemonic(label) || painter->layoutDirection() != Qt::LeftToRight ||
        item.direction != Qt::LeftToRight)
      return false;
    // The style's own drawing of a one-letter label, read and not drawn: where its baseline starts,
    // in which font and pen.
    QStyleOptionMenuItem stand = item;
    stand.text = QStringLiteral("x");
    const std::vector<TextRun> runs = recordTextRuns(
        painter->device(), [&](QPainter* p) { QProxyStyle::drawControl(CE_MenuItem, &stand, p, widget); });
    if (runs.empty()) return false;
    // The last run is the label itself; one before it is its etched shadow (an item that is off).
    const TextRun& first = runs.back();
    // Centred within the item's height, from its left: the stand-in must land where such an area puts
    // it, or the style lays its label out otherwise and writes it itself.
    int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip | Qt::TextSingleLine;
    const QRectF area(first.at.x(), item.rect.y(),
                      item.rect.right() + 1 - first.at.x() - item.reservedShortcutWidth - labelEndRoom,
                      item.rect.height());
    const std::vector<TextRun> placed = recordTextRuns(painter->device(), [&](QPainter* p) {
      p->setFont(first.painterFont);
      p->drawText(area, flags, QStringLiteral("x"));
    });
    if (placed.size() != 1 || placed.front().at != first.at) return false;
    const QString shown = readable(label);
    if (keptWidth(first.painterFont, shown) > area.width()) return false;
    // The rest of the item (its frame, check, arrow and shortcut) as the style draws it.
    QStyleOptionMenuItem rest = item;
    rest.text = tab < 0 ? QString() : item.text.mid(tab);
    QProxyStyle::drawControl(CE_MenuItem, &rest, painter, widget);
    for (const TextRun& run : runs) {
      painter->save();
      painter->setFont(run.painterFont);
      painter->setPen(run.pen);
      const QRectF at = area.translated(run.at - first.at);
      if (!drawMeasuredText(painter, at, flags, shown)) painter->drawText(at, flags, shown);
      painter->restore();
    }
    return true;
  }

  // The style keeps room at a label's end (for a submenu's arrow): a label that reaches into it is cut.
  static constexpr int labelEndRoom = 16;
};

// The menu's style with one more change: a menu taller than its screen scrolls rather than opening
// further columns beside the first.
class ScrollingMenuStyle : public KeptLabelMenuStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_Menu_Scrollable) return 1;
    return KeptLabelMenuStyle::styleHint(hint, option, widget, returned);
  }
};

// Owned by the menu, so that it goes with it.
void setMenuStyle(QMenu* menu, QStyle* style) {
  style->setParent(menu);
  menu->setStyle(style);
}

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
  if (dynamic_cast<const KeptLabelMenuStyle*>(menu->style()) == nullptr)
    setMenuStyle(menu, new KeptLabelMenuStyle);
  menu->setToolTipsVisible(true);
  const int width = menuItemWidth(menu);
  // Cut in the middle, each item as its siblings are: names of one kind often differ only at their
  // end ("… Q4", "… Q8"), and each keeps that end after a head cut alike.
  QStringList names;
  bool anyCut = false;
  for (const QAction* action : menu->actions()) {
    if (action->isSeparator() || hasMnemonic(action->text())) continue;
    names << wholeMenuText(action);
    anyCut = anyCut || keptWidth(menu->font(), names.back()) > width;
  }
  // Sorted only where one is cut: a menu opens again with each change of a long list.
  const SiblingNames siblings(anyCut ? names : QStringList());
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    if (QMenu* sub = action->menu()) elideMenuItems(sub);
    const QString text = action->text();
    if (hasMnemonic(text)) continue;
    const QString whole = wholeMenuText(action);
    const QString shown = siblings.cut(menu->font(), whole, width);
    if (shown == whole && text == forMnemonic(whole)) continue;
    const QString item = forMnemonic(shown);
    action->setText(item);
    action->setProperty(wholeKey, whole);
    action->setProperty(shownKey, item);
    if (shown != whole) action->setToolTip(forTooltip(whole));
  }
}

void scrollWhenTall(QMenu* menu) {
  if (dynamic_cast<const ScrollingMenuStyle*>(menu->style()) != nullptr) return;
  QStyle* was = menu->style();
  setMenuStyle(menu, new ScrollingMenuStyle);
  if (was->parent() == menu) delete was;
}

}  // namespace kit
