#include "layout_check.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFormLayout>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitterHandle>
#include <QTabBar>
#include <QTextBoundaryFinder>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "kit/bottom_panel.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/form_styles.h"
#include "kit/row_list.h"
#include "kit/segmented_picker.h"
#include "kit/text_field.h"
#include "kit/text_lines.h"
#include "text_ink.h"

namespace layout_check {
namespace {

// Less than this many pixels short is rounding, not a fault.
constexpr int slack = 1;

bool isLink(const QLabel* label) {
  return label->openExternalLinks() || (label->textInteractionFlags() & Qt::LinksAccessibleByMouse &&
                                        label->text().contains(QLatin1String("<a"), Qt::CaseInsensitive));
}

// A control a user reaches for: a button, a switch, a field, a picker, a slider or a link.
bool isInteractive(const QWidget* w) {
  if (qobject_cast<const QScrollBar*>(w)) return false;
  if (auto* label = qobject_cast<const QLabel*>(w)) return isLink(label);
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
         qobject_cast<const kit::TextField*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const kit::TextLines*>(w);
}

// Widgets whose own parts (arrows, inner fields, scroll buttons) are theirs to place. A long list's
// rows are not: their buttons are real widgets in its viewport, judged as any other control.
bool isComposite(const QWidget* w) {
  return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         qobject_cast<const QTabBar*>(w) || qobject_cast<const QScrollBar*>(w) ||
         qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
         qobject_cast<const QTextEdit*>(w) || qobject_cast<const QMenu*>(w) ||
         (qobject_cast<const QAbstractScrollArea*>(w) && !qobject_cast<const QScrollArea*>(w) &&
          !qobject_cast<const kit::RowListView*>(w));
}

bool insideComposite(const QWidget* w, const QWidget* top) {
  for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
    if (isComposite(p)) return true;
  return w->objectName().startsWith(QLatin1String("qt_")) && !qobject_cast<const QAbstractButton*>(w);
}

QString shortText(QString text) {
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (text.size() > 40) text = text.left(39) + QChar(0x2026);
  return text;
}

QString textOf(const QWidget* w) {
  // A label that cuts its text keeps the whole as its accessible name.
  if (auto* label = qobject_cast<const QLabel*>(w))
    return w->accessibleName().isEmpty() ? label->text() : w->accessibleName();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(w))
    return edit->text().isEmpty() ? edit->placeholderText() : edit->text();
  if (auto* field = qobject_cast<const kit::TextField*>(w))
    return field->text().isEmpty() ? field->placeholderText() : field->text();
  if (auto* combo = qobject_cast<const QComboBox*>(w)) return combo->currentText();
  return w->accessibleName();
}

// The widget as a reader finds it: its class, its name or that of the nearest named ancestor, and
// its text.
QString where(const QWidget* w, const QWidget* top) {
  QString out = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) {
    out += QLatin1Char('#') + shortText(w->objectName());
  } else {
    for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget()) {
      if (!p->objectName().isEmpty() && !p->objectName().startsWith(QLatin1String("qt_"))) {
        out += QLatin1String(" in #") + shortText(p->objectName());
        break;
      }
    }
  }
  QString text = textOf(w);
  if (!text.isEmpty()) out += QLatin1String(" \"") + shortText(text) + QLatin1Char('"');
  return out;
}

QString size(QSize s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

// Whether a scroll area moves its content along this axis.
bool scrolls(const QAbstractScrollArea* area, Qt::Orientation axis) {
  return (axis == Qt::Horizontal ? area->horizontalScrollBarPolicy() : area->verticalScrollBarPolicy()) !=
         Qt::ScrollBarAlwaysOff;
}

// Moves `r` (in the content's coordinates, on one axis: start and length) to where a scroll area can
// show it within its viewport: as it lies now when the axis does not scroll, else scrolled to it.
int placed(int start, int length, int now, int content, int view, bool canScroll) {
  if (!canScroll) return start + now;
  int maxOffset = std::max(0, content - view);
  int offset = std::clamp(start + length - view, 0, maxOffset);
  offset = std::min(offset, std::max(start, 0));
  return start - offset;
}

// The holder that cuts the dashboard where the bottom panel's fill begins: what it cuts lies beneath
// the panel, as it did before the holder cut it, and is judged so.
bool panelCover(const QWidget* w) { return w->objectName() == QLatin1String("dashboardClip"); }

// The part of `w` a user can see once every scroll area on the way scrolls to it, in the window's
// coordinates.
QRect reachable(const QWidget* w, const QWidget* top, QSize window) {
  QRect r = w->rect();
  const QWidget* cur = w;
  while (cur != top) {
    const QWidget* parent = cur->parentWidget();
    if (!parent) return {};
    auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
    if (area && area->viewport() == parent) {
      const QRect inside = r & cur->rect();
      const QSize view = parent->size();
      int x = placed(inside.x(), inside.width(), cur->x(), cur->width(), view.width(),
                     scrolls(area, Qt::Horizontal));
      int y = placed(inside.y(), inside.height(), cur->y(), cur->height(), view.height(),
                     scrolls(area, Qt::Vertical));
      r = QRect(QPoint(x, y), inside.size());
    } else {
      r.translate(cur->pos());
    }
    if (!panelCover(parent)) r &= parent->rect();
    if (r.isEmpty()) return {};
    cur = parent;
  }
  return r & QRect(QPoint(0, 0), window);
}

bool shown(const QWidget* w, const QWidget* top) { return w == top || w->isVisibleTo(top); }

// The part of `w` drawn now, in `top`'s coordinates: its rectangle cut by each widget it lies in.
QRect drawnPart(const QWidget* w, const QWidget* top) {
  QRect r = w->rect();
  for (const QWidget* cur = w; cur != top; cur = cur->parentWidget()) {
    if (cur->parentWidget() == nullptr) return {};
    r.translate(cur->pos());
    if (!panelCover(cur->parentWidget())) r &= cur->parentWidget()->rect();
    if (r.isEmpty()) return {};
  }
  return r;
}

// Whether a text label shows less than its text: narrower than its text's narrowest form, or shorter
// than its lines.
std::optional<QString> cutText(const QLabel* label) {
  if (label->text().isEmpty() || label->textFormat() == Qt::MarkdownText) return std::nullopt;
  const QSize now = label->size();
  const QSize least = label->minimumSizeHint();
  if (now.width() + slack < least.width())
    return QStringLiteral("needs %1 px wide, it is %2").arg(least.width()).arg(now.width());
  // Lines that follow the width (wrapped, or cut to a count of lines) need their height at this width.
  const int high =
      label->hasHeightForWidth() ? label->heightForWidth(now.width()) : label->sizeHint().height();
  if (now.height() + slack < high)
    return QStringLiteral("needs %1 px high, it is %2").arg(high).arg(now.height());
  return std::nullopt;
}

// A label that shows its text cut (with "…"), and how wide its whole text would be.
std::optional<int> cutNeeds(const QLabel* label) {
  if (auto* elided = qobject_cast<const kit::ElidedLabel*>(label))
    return elided->isElided() ? std::optional<int>(elided->textSizeHint().width()) : std::nullopt;
  // A label cut by its owner keeps its whole text as its accessible name.
  const QString whole = label->accessibleName();
  if (label->wordWrap() || whole.isEmpty() || whole == label->text() ||
      !label->text().contains(QChar(0x2026)) || whole.contains(QLatin1Char('\n')))
    return std::nullopt;
  const QMargins m = label->contentsMargins();
  return int(std::ceil(QFontMetricsF(label->font()).horizontalAdvance(whole))) + m.left() + m.right() +
         2 * label->margin() + std::max(label->indent(), 0);
}

// What a label of one line gives away in its row: the width it has past what it asks for (its
// whole text, or the width set to line it up with the labels of other rows).
int spareOf(const QWidget* w) {
  auto* label = qobject_cast<const QLabel*>(w);
  if (label == nullptr || label->wordWrap() || cutNeeds(label) || label->text().isEmpty() ||
      !label->pixmap().isNull())
    return 0;
  return std::max(0, label->width() - std::max(label->sizeHint().width(), label->minimumWidth()));
}

// The holder layout's item for `w`, and the layout, within its parent's.
std::pair<const QLayout*, int> itemOf(const QWidget* w) {
  const QWidget* parent = w->parentWidget();
  if (parent == nullptr || parent->layout() == nullptr) return {nullptr, -1};
  const std::function<std::pair<const QLayout*, int>(const QLayout*)> find =
      [&](const QLayout* layout) -> std::pair<const QLayout*, int> {
    for (int i = 0; i < layout->count(); ++i) {
      QLayoutItem* item = layout->itemAt(i);
      if (item->widget() == w) return {layout, i};
      if (item->layout())
        if (const auto found = find(item->layout()); found.first) return found;
    }
    return {nullptr, -1};
  };
  return find(parent->layout());
}

bool horizontal(const QLayout* layout) {
  auto* box = qobject_cast<const QBoxLayout*>(layout);
  return box && (box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft);
}

// Room a cut label's own row leaves unused: its cell wider than the label, the stretches of its row
// past their least, the labels beside it wider than their texts.
int rowRoom(const QLabel* label) {
  const auto [layout, at] = itemOf(label);
  if (layout == nullptr) return 0;
  int room = std::max(0, layout->itemAt(at)->geometry().width() - label->width());
  if (!horizontal(layout)) return room;
  for (int i = 0; i < layout->count(); ++i) {
    if (i == at) continue;
    QLayoutItem* item = layout->itemAt(i);
    if (item->spacerItem())
      room += std::max(0, item->geometry().width() - item->minimumSize().width());
    else if (QWidget* w = item->widget(); w && !w->isHidden())
      room += spareOf(w);
  }
  return room;
}

bool fixedWidth(const QWidget* w) { return w->minimumWidth() == w->maximumWidth(); }

// Room in a column beside the cut label's, where the row of columns gives each a fixed width (a
// layout that shares the row by stretch gives its own room away): a scroll area whose content asks
// for less than its width.
int columnRoom(const QWidget* w, const QWidget* top) {
  for (; w && w != top; w = w->parentWidget()) {
    if (!qobject_cast<const QScrollArea*>(w)) continue;
    const auto [layout, at] = itemOf(w);
    if (!horizontal(layout) || !fixedWidth(w)) continue;
    int room = 0;
    for (int i = 0; i < layout->count(); ++i) {
      auto* beside = qobject_cast<const QScrollArea*>(layout->itemAt(i)->widget());
      if (i == at || beside == nullptr || beside->isHidden() || beside->widget() == nullptr ||
          !fixedWidth(beside))
        continue;
      room = std::max(room, beside->viewport()->width() - beside->widget()->minimumSizeHint().width());
    }
    return room;
  }
  return 0;
}

// The least size a layout should give: what the widget set, or what it asks for.
QSize least(const QWidget* w) {
  const QSize hint = w->minimumSizeHint();
  return {w->minimumWidth() > 0 ? w->minimumWidth() : hint.width(),
          w->minimumHeight() > 0 ? w->minimumHeight() : hint.height()};
}

bool holdsInteractive(const QWidget* w, const QWidget* top) {
  if (isInteractive(w)) return true;
  const auto children = w->findChildren<QWidget*>();
  return std::any_of(children.begin(), children.end(),
                     [&](const QWidget* c) { return isInteractive(c) && shown(c, top) && !c->isWindow(); });
}

// A view whose content scrolls under its edge: a line cut there is scrolled, not misdrawn.
bool scrolledView(const QWidget* w) {
  auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
  return area != nullptr && area->viewport() == w;
}

// A field's text runs on past its edge as the user scrolls through it.
bool scrollsText(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) != nullptr || qobject_cast<const kit::TextField*>(w) != nullptr;
}

using RunsByWidget = std::map<const QWidget*, std::vector<text_ink::Run>>;

// Texts as drawn: glyphs past the widget that draws them (a line sized by a font that is not the
// one its glyphs came from loses its descenders and underscores), and texts of one widget drawn
// over each other.
void checkDrawnTexts(QWidget* top, const RunsByWidget& byWidget, QStringList& problems) {
  for (const auto& [w, runs] : byWidget) {
    for (const text_ink::Run& run : runs) {
      const QRectF& box = run.box;
      const double above = -box.top();
      const double below = box.bottom() - w->height();
      const double before = scrollsText(w) ? 0 : -box.left();
      const double after = scrollsText(w) ? 0 : box.right() - w->width();
      const double most = std::max({above, below, before, after});
      if (most > slack) {
        const char* side = most == above    ? "top"
                           : most == below  ? "bottom"
                           : most == before ? "left"
                                            : "right";
        problems << QStringLiteral("clipped %1: \"%2\" is drawn %3 px past its %4 edge")
                        .arg(where(w, top), shortText(run.text))
                        .arg(int(std::ceil(most)))
                        .arg(QLatin1String(side));
      }
    }
    // Its own texts over each other, and over those of the widgets it holds (a badge on a card).
    std::vector<text_ink::Run> held;
    for (QObject* child : w->children()) {
      auto* c = qobject_cast<QWidget*>(child);
      if (c == nullptr || c->isWindow()) continue;
      const auto found = byWidget.find(c);
      if (found == byWidget.end()) continue;
      for (text_ink::Run run : found->second) {
        run.box.translate(QPointF(c->pos()));
        held.push_back(std::move(run));
      }
    }
    const auto over = [&](const text_ink::Run& a, const text_ink::Run& b) {
      // A disabled item's etched text is the same text drawn twice, a pixel apart.
      if (a.text == b.text && std::abs(a.box.x() - b.box.x()) <= 1.5 &&
          std::abs(a.box.y() - b.box.y()) <= 1.5)
        return;
      const QRectF both = a.box & b.box;
      if (both.width() > slack && both.height() > slack)
        problems << QStringLiteral("overlap-text %1: \"%2\" and \"%3\" are drawn over each other")
                        .arg(where(w, top), shortText(a.text), shortText(b.text));
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
      for (std::size_t j = i + 1; j < runs.size(); ++j) over(runs[i], runs[j]);
      for (const text_ink::Run& other : held) over(runs[i], other);
    }
  }
}

// Characters that draw nothing of their own: white space, controls, joiners and direction marks,
// variation selectors and tags.
bool drawsNothing(char32_t c) {
  const QChar::Category category = QChar::category(c);
  return QChar::isSpace(c) || category == QChar::Other_Control || category == QChar::Other_Format ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0xE0000 && c <= 0xE007F);
}

// Whether any font Qt falls back to from `font` has a glyph for `c`, as it draws: where none has,
// the first font's empty box is drawn. Kept per family: the fallback list follows the family.
bool drawable(const QFont& font, char32_t c) {
  thread_local QHash<QPair<QString, char32_t>, bool> known;
  const QPair<QString, char32_t> key{font.family(), c};
  if (const auto found = known.constFind(key); found != known.cend()) return found.value();
  const bool has = QFontMetricsF(font).inFontUcs4(c);
  known.insert(key, has);
  return has;
}

// Texts holding a character that no font draws: a box in its place.
void checkGlyphs(const QWidget* top, const std::vector<const text_ink::Run*>& runs, QStringList& problems) {
  std::set<std::pair<const QWidget*, QString>> told;
  for (const text_ink::Run* run : runs) {
    const QList<uint> chars = run->text.toUcs4();
    for (const uint c : chars) {
      if (drawsNothing(c) || drawable(run->font, c)) continue;
      if (!told.emplace(run->widget, run->text).second) break;
      problems << QStringLiteral("missing-glyph %1: \"%2\" holds U+%3 \"%4\", which no font draws")
                      .arg(where(run->widget, top), shortText(run->text))
                      .arg(c, 4, 16, QLatin1Char('0'))
                      .arg(QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1));
      break;
    }
  }
}

// The least pixel size a script stays legible at: the strokes of Chinese characters, kana and
// hangul, and the stacked marks of the scripts of South and South-East Asia, merge below the
// application's captions; other scripts are read down to the dashboard's smallest figures.
double leastPixels(QChar::Script script) {
  switch (script) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
    case QChar::Script_Tibetan:
    case QChar::Script_Devanagari:
    case QChar::Script_Bengali:
    case QChar::Script_Gurmukhi:
    case QChar::Script_Gujarati:
    case QChar::Script_Oriya:
    case QChar::Script_Tamil:
    case QChar::Script_Telugu:
    case QChar::Script_Kannada:
    case QChar::Script_Malayalam:
    case QChar::Script_Sinhala:
    case QChar::Script_Ethiopic:
      return 9;
    default:
      return 7.5;
  }
}

// The pixel size a run is drawn at.
double pixelsOf(const text_ink::Run& run) {
  if (run.font.pixelSize() > 0) return run.font.pixelSize();
  return run.font.pointSizeF() * run.widget->logicalDpiY() / 72.0;
}

// Texts drawn below the least size their script is legible at (a name shrunk to fit, a bold
// caption under ten pixels).
void checkTextSizes(const QWidget* top, const std::vector<const text_ink::Run*>& runs,
                    QStringList& problems) {
  // One line a widget: a text falls back to a run a font.
  std::set<const QWidget*> told;
  for (const text_ink::Run* run : runs) {
    const double pixels = pixelsOf(*run);
    for (const uint c : run->text.toUcs4()) {
      const QChar::Script script = QChar::script(c);
      const double least = leastPixels(script);
      if (!QChar::isLetterOrNumber(c) || pixels + 0.25 >= least) continue;
      if (told.insert(run->widget).second)
        problems << QStringLiteral(
                        "small-text %1: \"%2\" is drawn at %3 px, below the %4 px its script needs")
                        .arg(where(run->widget, top), shortText(run->text))
                        .arg(pixels, 0, 'f', 1)
                        .arg(least);
      break;
    }
  }
}

// Push buttons of one row (beside each other on the page, labelled in one font) that stand at
// different heights: a label in another script makes its button no taller than its neighbours'.
void checkButtonRows(QWidget* top, const QList<QWidget*>& widgets, QStringList& problems) {
  std::vector<const QAbstractButton*> buttons;
  for (const QWidget* w : widgets) {
    const auto* button = qobject_cast<const QPushButton*>(w);
    // A flat button draws no face: its height is not seen (a link-like action beside a raised
    // button of another column, as the split editor's fill beside the diagram's Eject).
    if (button && !button->isFlat() && !button->text().isEmpty() && shown(button, top) &&
        !insideComposite(button, top))
      buttons.push_back(button);
  }
  std::set<const QAbstractButton*> told;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const QRect a(buttons[i]->mapTo(top, QPoint(0, 0)), buttons[i]->size());
    for (std::size_t j = i + 1; j < buttons.size(); ++j) {
      if (told.count(buttons[j]) || buttons[i]->font() != buttons[j]->font()) continue;
      const QRect b(buttons[j]->mapTo(top, QPoint(0, 0)), buttons[j]->size());
      const bool oneRow = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top()) > slack;
      if (!oneRow || a.height() == b.height()) continue;
      told.insert(buttons[j]);
      problems << QStringLiteral("uneven-buttons %1 and %2: %3 px and %4 px high in one row")
                      .arg(where(buttons[i], top), where(buttons[j], top))
                      .arg(a.height())
                      .arg(b.height());
    }
  }
}

// A line as drawn: the runs of one widget on one baseline in one font (a glyph's fallback face makes
// a run of its own), left to right.
struct DrawnLine {
  const QWidget* widget = nullptr;
  QFont font;
  QColor ink;
  double baseline = 0;
  QRectF box;
  QString text;
};

std::vector<DrawnLine> drawnLines(const std::vector<const text_ink::Run*>& runs) {
  std::vector<const text_ink::Run*> sorted = runs;
  std::sort(sorted.begin(), sorted.end(), [](const text_ink::Run* a, const text_ink::Run* b) {
    return std::tie(a->widget, a->baseline) < std::tie(b->widget, b->baseline) ||
           (a->widget == b->widget && a->baseline == b->baseline && a->box.left() < b->box.left());
  });
  std::vector<DrawnLine> lines;
  for (const text_ink::Run* run : sorted) {
    if (!lines.empty()) {
      DrawnLine& last = lines.back();
      if (last.widget == run->widget && std::abs(last.baseline - run->baseline) < 0.5 &&
          last.font == run->painterFont && last.ink == run->ink &&
          std::abs(run->box.left() - last.box.right()) <= slack) {
        last.box |= run->box;
        last.text += run->text;
        continue;
      }
    }
    lines.push_back({run->widget, run->painterFont, run->ink, run->baseline, run->box, run->text});
  }
  return lines;
}

// The texts a widget is known to draw whole, before any is wrapped or cut: a label's, a button's,
// its accessible name and tooltip, and the rows of a list it is the view of. A drawn line does
// not show the space it was broken at; the whole text does.
QStringList sourceTexts(const QWidget* w) {
  QStringList texts{w->accessibleName(), w->toolTip()};
  if (auto* label = qobject_cast<const QLabel*>(w)) texts << label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) texts << button->text();
  if (auto* list = qobject_cast<const kit::RowListView*>(w->parentWidget()); list && list->viewport() == w)
    if (auto* model = qobject_cast<const kit::RowListModel*>(list->model()))
      for (const kit::ListRow& row : model->rows()) texts << row.title << row.subtitle << row.detail;
  texts.removeAll(QString());
  return texts;
}

// Whether the text a widget drew as `first` then `next` runs on from one to the other inside a
// word of a whole text it knows: the part around the break, up to any "…" of a cut, stands in it
// without a space between.
bool brokenInside(const QString& first, const QString& next, const QStringList& sources) {
  const QString joined = first + next;
  const qsizetype before = joined.lastIndexOf(QChar(0x2026), first.size() - 1);
  const qsizetype after = joined.indexOf(QChar(0x2026), first.size());
  const QString around = joined.mid(before + 1, (after < 0 ? joined.size() : after) - before - 1);
  return std::any_of(sources.begin(), sources.end(), [&](const QString& s) { return s.contains(around); });
}

// Wrapped texts broken inside a word where a break at a space before it fits: the line after it,
// drawn one line spacing below from the same left edge in the same font and ink, takes the word's
// head without growing past the lines' width.
void checkWordBreaks(const QWidget* top, const std::vector<const text_ink::Run*>& runs,
                     QStringList& problems) {
  const std::vector<DrawnLine> lines = drawnLines(runs);
  std::map<const QWidget*, QStringList> sources;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const DrawnLine& first = lines[i];
    const DrawnLine* next = nullptr;
    for (std::size_t j = i + 1; j < lines.size() && lines[j].widget == first.widget; ++j) {
      const DrawnLine& other = lines[j];
      if (other.baseline <= first.baseline + 0.5) continue;
      if (other.box.right() < first.box.left() || other.box.left() > first.box.right()) continue;
      next = &other;  // the nearest line below that shares some of its width
      break;
    }
    if (next == nullptr || !(next->font == first.font) || next->ink != first.ink ||
        std::abs(next->box.left() - first.box.left()) > slack)
      continue;
    const double gap = next->baseline - first.baseline;
    const double spacing = (first.box.bottom() - first.baseline) + (next->baseline - next->box.top()) +
                           QFontMetricsF(first.font).leading();
    if (gap > spacing + 2) continue;
    const QString joined = first.text + next->text;
    // Runs right to left are put together here by their place, not in reading order.
    if (std::any_of(joined.begin(), joined.end(),
                    [](QChar c) { return c.direction() == QChar::DirR || c.direction() == QChar::DirAL; }))
      continue;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, joined);
    breaks.setPosition(first.text.size());
    if (breaks.isAtBoundary()) continue;
    // The last place before the word where the line could break; none in a word wider than the
    // line, broken where it must be.
    const qsizetype at = breaks.toPreviousBoundary();
    if (at <= 0) continue;
    const QString moved = joined.mid(at).trimmed();
    const double room = std::max(first.box.right(), next->box.right()) - first.box.left();
    if (QFontMetricsF(first.font).horizontalAdvance(moved) > room + slack) continue;
    auto known = sources.find(first.widget);
    if (known == sources.end()) known = sources.emplace(first.widget, sourceTexts(first.widget)).first;
    if (!brokenInside(first.text, next->text, known->second)) continue;
    problems << QStringLiteral("broken-word %1: \"%2|%3\" is broken inside a word where \"%4\" fits a line")
                    .arg(where(first.widget, top), shortText(first.text.right(20)),
                         shortText(next->text.left(20)), shortText(moved));
  }
}

// Whether `ink` is the error colour of `w` (or it made readable on a tint): a failure's text.
bool errorInk(const QWidget* w, const QColor& ink) {
  const QColor error = kit::colour(kit::ColourRole::error, w);
  const int apart = std::abs(ink.hslHue() - error.hslHue());
  return ink.hslSaturationF() >= 0.4f && std::min(apart, 360 - apart) <= 15;
}

// A text's characters but its spaces, each with how often it appears: what two texts have in
// common whatever order their runs were drawn in (a line of mixed directions is put together here
// by place, not in reading order).
std::map<char32_t, int> letterCounts(const QString& text) {
  std::map<char32_t, int> counts;
  for (const char32_t c : text.toUcs4())
    if (!QChar::isSpace(c) && c != 0x2026) ++counts[c];
  return counts;
}

// The whole failure, among the texts a widget tells whole, that a drawn cut of it stands for: of
// those that hold every letter drawn, the one that starts most alike (a list tells its other rows'
// failures too).
std::optional<QString> wholeFailure(const QString& drawn, const QStringList& sources) {
  const auto squeezed = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
  const auto shown = letterCounts(drawn);
  const QString head = squeezed(drawn);
  std::optional<QString> found;
  qsizetype best = -1;
  for (const QString& source : sources) {
    const auto whole = letterCounts(source);
    const bool holds = std::all_of(shown.begin(), shown.end(), [&](const auto& c) {
      const auto it = whole.find(c.first);
      return it != whole.end() && it->second >= c.second;
    });
    if (!holds) continue;
    const QString start = squeezed(source);
    qsizetype alike = 0;
    while (alike < head.size() && alike < start.size() && head[alike] == start[alike]) ++alike;
    if (alike > best || (alike == best && source.size() < found->size())) {
      best = alike;
      found = source;
    }
  }
  return found;
}

// The row of a row list that `at` (in `w`'s coordinates) lies in, where `w` is a list's viewport;
// -1 elsewhere.
int listRowAt(const QWidget* w, QPointF at) {
  auto* list = qobject_cast<const kit::RowListView*>(w->parentWidget());
  if (list == nullptr || list->viewport() != w) return -1;
  return list->indexAt(at.toPoint()).row();
}

// Failures cut so that they lose their point: a text in the error colour cut ("…") where it tells
// why it failed. Its reason's last words are gone (`cut-reason`), or the cut took more than the
// file it names: a stop between its clauses or its words (`cut-failure`). Where the widget does
// not tell the whole failure, any cut in its middle is reported. A failure is wrapped, or keeps
// what it says and why and cuts its file in the middle.
void checkFailureCuts(const QWidget* top, const std::vector<const text_ink::Run*>& runs,
                      QStringList& problems) {
  const std::vector<DrawnLine> lines = drawnLines(runs);
  std::set<const QWidget*> told;
  std::map<const QWidget*, QStringList> sources;
  std::set<std::size_t> read;  // lines read as part of a failure above them
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const DrawnLine& line = lines[i];
    if (read.count(i) || told.count(line.widget) || !errorInk(line.widget, line.ink)) continue;
    // The failure's lines: this one and those drawn under it from the same edge in its ink, in its
    // own row where a list drew it (the lines of others beside it, a list's other cards, lie between
    // them in this order; the next line of a list tells another row's failure).
    QString drawn = line.text;
    std::size_t breaks = 0;
    double baseline = line.baseline;
    const int row = listRowAt(line.widget, line.box.center());
    for (std::size_t j = i + 1; j < lines.size() && lines[j].widget == line.widget; ++j) {
      const DrawnLine& next = lines[j];
      if (next.baseline - baseline >= 2 * line.box.height()) break;
      if (next.ink != line.ink || std::abs(next.box.left() - line.box.left()) > slack ||
          next.baseline <= baseline + 0.5 || listRowAt(line.widget, next.box.center()) != row)
        continue;
      drawn += next.text;
      baseline = next.baseline;
      read.insert(j);
      ++breaks;
    }
    const qsizetype mark = drawn.indexOf(QChar(0x2026));
    if (mark < 0) continue;
    auto known = sources.find(line.widget);
    if (known == sources.end()) known = sources.emplace(line.widget, sourceTexts(line.widget)).first;
    const std::optional<QString> whole = wholeFailure(drawn, known->second);
    QString problem;
    if (!whole) {
      if (!drawn.mid(mark + 1).trimmed().isEmpty())
        problem = QStringLiteral("cut-failure %1: \"%2\" is a failure cut in its middle");
    } else {
      const QString end = whole->simplified().split(QLatin1Char(' ')).constLast();
      QString squeezed = drawn;
      squeezed.remove(QLatin1Char(' '));
      if (!squeezed.contains(end.right(12))) {
        problem = QStringLiteral("cut-reason %1: \"%2\" loses the end of why it failed (\"") + end + "\")";
      } else {
        // What the cut took: letters only of the file's path, no stop between clauses, no word
        // gap beyond those its lines were broken at.
        auto taken = letterCounts(*whole);
        for (const auto& [c, n] : letterCounts(drawn)) taken[c] -= n;
        const QString stopMarks = QStringLiteral(":;,\uff1a\uff1b\u3001\u3002");
        const bool stops = std::any_of(taken.begin(), taken.end(), [&](const auto& c) {
          return c.second > 0 && stopMarks.contains(QString::fromUcs4(&c.first, 1));
        });
        const int gaps =
            int(whole->simplified().count(QLatin1Char(' ')) - drawn.simplified().count(QLatin1Char(' ')));
        if (stops || gaps > int(breaks))
          problem = QStringLiteral("cut-failure %1: \"%2\" is cut beyond the file it names");
      }
    }
    if (problem.isEmpty()) continue;
    told.insert(line.widget);
    problems << problem.arg(where(line.widget, top), shortText(drawn));
  }
}

// Controls and texts drawn partly under the bottom panel: the page beneath it ends above the panel
// or scrolls, so that each is either wholly beneath the sheet or wholly clear of it. Only what lies
// before the panel in its parent's stacking order is beneath it.
void checkUnderPanel(const QWidget* top, const QList<QWidget*>& widgets, const RunsByWidget& texts,
                     QStringList& problems) {
  for (const QWidget* candidate : widgets) {
    auto* panel = qobject_cast<const kit::BottomPanel*>(candidate);
    if (panel == nullptr || !shown(panel, top) || panel->size().isEmpty() || panel->parentWidget() == nullptr)
      continue;
    const QWidget* holder = panel->parentWidget();
    const QObjectList& stacked = holder->children();
    const qsizetype panelAt = stacked.indexOf(const_cast<kit::BottomPanel*>(panel));
    const QRect cover =
        drawnPart(panel, top) & panel->opaqueArea().translated(panel->mapTo(top, QPoint(0, 0)));
    if (cover.isEmpty()) continue;
    for (const QWidget* w : widgets) {
      if (w->isWindow() || !shown(w, top) || insideComposite(w, top) || !holder->isAncestorOf(w)) continue;
      if (!isInteractive(w) && !qobject_cast<const QLabel*>(w) && !texts.contains(w)) continue;
      const QWidget* beneath = w;
      while (beneath->parentWidget() != holder) beneath = beneath->parentWidget();
      if (beneath == panel || stacked.indexOf(const_cast<QWidget*>(beneath)) > panelAt) continue;
      const QRect drawn = drawnPart(w, top);
      const QRect under = drawn & cover;
      if (under.width() <= slack || under.height() <= slack || under == drawn) continue;
      problems << QStringLiteral("under-panel %1: %2 of its %3 are drawn under the bottom panel's edge")
                      .arg(where(w, top), size(under.size()), size(drawn.size()));
    }
  }
}

// A field a user fills in or picks from.
bool isField(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const kit::TextField*>(w) ||
         qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const kit::SegmentedPicker*>(w) || qobject_cast<const kit::TextLines*>(w);
}

bool holdsField(const QWidget* w, const QWidget* top) {
  if (isField(w)) return true;
  const auto children = w->findChildren<QWidget*>();
  return std::any_of(children.begin(), children.end(),
                     [&](const QWidget* c) { return isField(c) && shown(c, top); });
}

// A label before its field: a form layout's row, a labelled row of the kit, or a row of a layout
// whose first item is a label and whose next one is or holds a field. `form` is the layout the row
// is one of (the fields of one form line up); null for a row alone.
struct LabelledRow {
  const QLabel* label = nullptr;
  const QWidget* field = nullptr;
  const QLayout* form = nullptr;
};

// The layout that holds `w` as an item, within its parent's.
const QLayout* holderOf(const QWidget* w) { return itemOf(w).first; }

bool vertical(const QLayout* layout) {
  auto* box = qobject_cast<const QBoxLayout*>(layout);
  return box && (box->direction() == QBoxLayout::TopToBottom || box->direction() == QBoxLayout::BottomToTop);
}

std::vector<LabelledRow> labelledRows(QWidget* top) {
  std::vector<LabelledRow> rows;
  const auto textLabel = [&](const QWidget* w) -> const QLabel* {
    auto* label = qobject_cast<const QLabel*>(w);
    return label && !isLink(label) && !label->text().trimmed().isEmpty() && shown(label, top) ? label
                                                                                              : nullptr;
  };
  const std::function<void(const QLayout*)> visit = [&](const QLayout* layout) {
    if (auto* form = qobject_cast<const QFormLayout*>(layout)) {
      for (int i = 0; i < form->rowCount(); ++i) {
        QLayoutItem* label = form->itemAt(i, QFormLayout::LabelRole);
        QLayoutItem* field = form->itemAt(i, QFormLayout::FieldRole);
        if (label && field && field->widget() && shown(field->widget(), top))
          if (const QLabel* text = textLabel(label->widget())) rows.push_back({text, field->widget(), form});
      }
    }
    auto* box = qobject_cast<const QBoxLayout*>(layout);
    if (box && !vertical(box)) {
      std::vector<QWidget*> items;
      for (int i = 0; i < box->count(); ++i)
        if (QWidget* w = box->itemAt(i)->widget(); w && shown(w, top)) items.push_back(w);
      const QWidget* owner = box->parentWidget();
      const bool kitRow = box->parent() == owner && qobject_cast<const kit::LeadingLabeledContent*>(owner);
      if (items.size() >= 2)
        if (const QLabel* label = textLabel(items[0]); label && (kitRow || holdsField(items[1], top))) {
          // The row's place in its form: the layout holding the row's widget, or this one's parent.
          const QLayout* form =
              box->parent() == owner ? holderOf(owner) : qobject_cast<QLayout*>(box->parent());
          // A value shown as text is no field: only fields line up with the fields of their form.
          rows.push_back({label, items[1], vertical(form) && holdsField(items[1], top) ? form : nullptr});
        }
    }
    for (int i = 0; i < layout->count(); ++i)
      if (QLayout* inner = layout->itemAt(i)->layout()) visit(inner);
  };
  QList<QWidget*> widgets = top->findChildren<QWidget*>();
  widgets.prepend(top);
  for (QWidget* w : widgets)
    if (w->layout() && shown(w, top) && !w->isWindow() && !insideComposite(w, top)) visit(w->layout());
  return rows;
}

// The first line a widget and what it holds draw, as a baseline in `top`'s coordinates: the highest
// (runs in a taller fallback font reach higher on the same line, never lower).
std::optional<double> firstBaseline(const QWidget* w, const QWidget* top, const RunsByWidget& runs) {
  std::optional<double> first;
  for (const auto& [drawer, list] : runs) {
    if (drawer != w && !w->isAncestorOf(drawer)) continue;
    const double dy = drawer->mapTo(top, QPoint(0, 0)).y();
    for (const text_ink::Run& run : list)
      if (!first || run.baseline + dy < *first) first = run.baseline + dy;
  }
  return first;
}

// Each label stands on its field's baseline, and the fields of one form start at one left edge.
void checkForms(QWidget* top, const RunsByWidget& runs, QStringList& problems) {
  const std::vector<LabelledRow> rows = labelledRows(top);
  std::map<const QLayout*, std::vector<const LabelledRow*>> forms;
  for (const LabelledRow& row : rows) {
    if (row.form) forms[row.form].push_back(&row);
    const auto label = firstBaseline(row.label, top, runs);
    const auto field = firstBaseline(row.field, top, runs);
    if (!label || !field) continue;
    const int off = int(std::lround(*field - *label));
    if (std::abs(off) > slack)
      problems << QStringLiteral("baseline %1: its text stands %2 px %3 that of its field %4")
                      .arg(where(row.label, top))
                      .arg(std::abs(off))
                      .arg(off > 0 ? QLatin1String("above") : QLatin1String("below"), where(row.field, top));
  }
  for (const auto& [form, members] : forms) {
    if (members.size() < 2) continue;
    int least = std::numeric_limits<int>::max(), most = std::numeric_limits<int>::min();
    QStringList edges;
    for (const LabelledRow* row : members) {
      const int x = row->field->mapTo(top, QPoint(0, 0)).x();
      least = std::min(least, x);
      most = std::max(most, x);
      edges << QStringLiteral("\"%1\" at %2").arg(shortText(row->label->text())).arg(x);
    }
    if (most - least > slack)
      problems << QStringLiteral("misaligned %1: the fields of one form start at different left edges (%2)")
                      .arg(where(members.front()->label->parentWidget(), top),
                           edges.join(QLatin1String(", ")));
  }
}

}  // namespace

QStringList check(QWidget* top, QSize window) { return check(top, window, text_ink::drawnTexts(top)); }

QStringList check(QWidget* top, QSize window, const std::vector<text_ink::Run>& texts) {
  QStringList problems;
  if (top->width() > window.width() + slack)
    problems << QStringLiteral("too-wide %1: the page is %2 px wide in a window of %3")
                    .arg(where(top, top))
                    .arg(top->width())
                    .arg(window.width());
  QList<QWidget*> widgets = top->findChildren<QWidget*>();
  for (QWidget* w : widgets) {
    if (w->isWindow() || !shown(w, top) || insideComposite(w, top)) continue;
    if (auto* area = qobject_cast<QScrollArea*>(w);
        area && area->widget() && area->widget()->isVisibleTo(top)) {
      if (!scrolls(area, Qt::Horizontal) && area->widget()->width() > area->viewport()->width() + slack)
        problems << QStringLiteral(
                        "too-wide %1: its content is %2 px wide in a view of %3 with no horizontal scroll")
                        .arg(where(area, top))
                        .arg(area->widget()->width())
                        .arg(area->viewport()->width());
    }
    if (auto* label = qobject_cast<QLabel*>(w); label && !isLink(label)) {
      if (auto why = cutText(label)) problems << QStringLiteral("cut %1: %2").arg(where(w, top), *why);
      // Cut while room for more of it lies unused beside it: a wide glyph's width (an ideograph's, an
      // emoji's: about a line's height) or more.
      if (const std::optional<int> needs = cutNeeds(label)) {
        const int more = *needs - label->width();
        const int row = std::min(rowRoom(label), more);
        const int column = std::min(columnRoom(label, top), more);
        if (std::max(row, column) >= QFontMetrics(label->font()).height())
          problems << QStringLiteral("cut-room %1: cut with %2 px unused %3")
                          .arg(where(w, top))
                          .arg(std::max(row, column))
                          .arg(row >= column ? QLatin1String("in its row")
                                             : QLatin1String("in the column beside it"));
      }
      continue;
    }
    const bool interactive = isInteractive(w);
    // Containers are judged by what they hold.
    if (w->layout() == nullptr || interactive) {
      const QSize need = least(w);
      if (!qobject_cast<QSplitterHandle*>(w) &&
          (w->width() + slack < need.width() || w->height() + slack < need.height()))
        problems << QStringLiteral("squeezed %1: %2 below its least %3")
                        .arg(where(w, top), size(w->size()), size(need));
      // A drawing whose height follows its width (a grid of blocks) squeezed below that height.
      else if (w->layout() == nullptr && w->hasHeightForWidth() && !isComposite(w) &&
               w->height() + slack < w->heightForWidth(w->width()))
        problems << QStringLiteral("squeezed %1: %2 high, its width needs %3")
                        .arg(where(w, top))
                        .arg(w->height())
                        .arg(w->heightForWidth(w->width()));
    }
    if (interactive && !w->size().isEmpty()) {
      const QRect seen = reachable(w, top, window);
      if (seen.width() + slack < w->width() || seen.height() + slack < w->height())
        problems << QStringLiteral("unreachable %1: %2 of its %3 can be brought into view")
                        .arg(where(w, top), size(seen.size()), size(w->size()));
    }
  }
  // What a window at its size cuts off: a page grown past it by the least sizes inside draws its
  // lowest parts (a scroll bar's arrow, a row under a column) where the window has no room. A
  // container is judged by what it holds; a scroll area's content only within its view.
  for (QWidget* w : widgets) {
    if (w->isWindow() || !shown(w, top) || insideComposite(w, top)) continue;
    const auto children = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    const bool holds = std::any_of(children.begin(), children.end(),
                                   [&](const QWidget* c) { return !c->isWindow() && shown(c, top); });
    if (holds && !isComposite(w)) continue;
    const QRect drawn = drawnPart(w, top);
    if (drawn.isEmpty()) continue;
    // A page wider than its window is told as too-wide above.
    const int below = drawn.bottom() + 1 - window.height();
    if (below > slack)
      problems << QStringLiteral("outside %1: drawn %2 px past the window's bottom edge")
                      .arg(where(w, top))
                      .arg(below);
  }
  // Siblings that hold controls and are drawn over each other.
  QList<QWidget*> parents = widgets;
  parents.prepend(top);
  for (QWidget* parent : parents) {
    if (!shown(parent, top) || insideComposite(parent, top) || isComposite(parent)) continue;
    std::vector<QWidget*> held;
    for (QObject* child : parent->children()) {
      auto* w = qobject_cast<QWidget*>(child);
      // The bottom panel is a sheet over the page beneath it: covering is what it is for.
      if (w && !w->isWindow() && shown(w, top) && !w->size().isEmpty() && holdsInteractive(w, top) &&
          !qobject_cast<const kit::BottomPanel*>(w))
        held.push_back(w);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      for (std::size_t j = i + 1; j < held.size(); ++j) {
        const QRect both = held[i]->geometry() & held[j]->geometry();
        if (both.width() > slack && both.height() > slack)
          problems << QStringLiteral("overlap %1 and %2: %3 px in common")
                          .arg(where(held[i], top), where(held[j], top), size(both.size()));
      }
    }
  }
  RunsByWidget byWidget;
  for (const text_ink::Run& run : texts) {
    const QWidget* w = run.widget;
    if ((w->isWindow() && w != top) || scrolledView(w)) continue;
    byWidget[w].push_back(run);
  }
  checkDrawnTexts(top, byWidget, problems);
  checkForms(top, byWidget, problems);
  checkUnderPanel(top, widgets, byWidget, problems);
  // Every text shown, those of scrolled views among them, is read for its letters and its breaks.
  std::vector<const text_ink::Run*> shownRuns;
  for (const text_ink::Run& run : texts)
    if (!run.widget->isWindow() || run.widget == top) shownRuns.push_back(&run);
  checkGlyphs(top, shownRuns, problems);
  checkWordBreaks(top, shownRuns, problems);
  checkFailureCuts(top, shownRuns, problems);
  checkTextSizes(top, shownRuns, problems);
  checkButtonRows(top, widgets, problems);
  return problems;
}

}  // namespace layout_check
