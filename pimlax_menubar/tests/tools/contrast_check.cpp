#include "contrast_check.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHoverEvent>
#include <QLabel>
#include <QWidget>

#include "kit/colour_roles.h"
#include "text_ink.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <unordered_map>
#include <vector>

namespace contrast_check {
namespace {

double channel(int value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QColor c) {
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The role a text is drawn in: its own, or that of the mark holding it.
QString roleOf(const QWidget* w) {
  for (int up = 0; w && up < 2; ++up, w = w->parentWidget()) {
    const QString role = w->property("role").toString();
    if (!role.isEmpty()) return role;
  }
  return {};
}

// The goal of a role's text; none for texts that are not judged.
std::optional<double> goalOf(const QString& role) {
  if (role == QLatin1String("tertiary")) return std::nullopt;  // placeholders, disabled marks
  if (role == QLatin1String("secondary") || role == QLatin1String("large")) return 3.0;
  // Body text, and words in a colour (a state, a link): text a user must read.
  return 4.5;
}

// The part of `w` that shows within every widget around it up to `top`, in `top`'s coordinates.
QRect shownRect(const QWidget* w, const QWidget* top) {
  QRect shown(w->mapTo(top, w->contentsRect().topLeft()), w->contentsRect().size());
  for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
    shown &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
  return shown & top->rect();
}

QString shortText(QString text) {
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (text.size() > 40) text = text.left(39) + QChar(0x2026);
  return text;
}

QString figure(double ratio) { return QString::number(ratio, 'f', 2) + QStringLiteral(":1"); }

// The widget whose drawing `w` shows: a scroll area's viewport (a plain QWidget) shows what its
// area paints, as the application's lists paint their rows there.
const QWidget* ownerOf(const QWidget* w) {
  if (const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
      area && area->viewport() == w)
    return area;
  return w;
}

// One of Qt's own widgets ("QPushButton"), not a class of the application's.
bool qtOwn(const QWidget* w) {
  const char* name = ownerOf(w)->metaObject()->className();
  return name[0] == 'Q' && name[1] >= 'A' && name[1] <= 'Z';
}

// The drawn pixels of `shown` (in `top`'s coordinates).
QImage pixelsOf(const QImage& drawn, QRect shown) {
  const qreal scale = drawn.devicePixelRatio();
  return drawn.copy(QRect(QPoint(qRound(shown.x() * scale), qRound(shown.y() * scale)),
                          QSize(qRound(shown.width() * scale), qRound(shown.height() * scale))));
}

// Large text in WCAG's sense (14 pt bold, 18 pt), which 3:1 lets be read.
bool large(const QFont& font, const QWidget* w) {
  const double points =
      font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 72.0 / w->logicalDpiY();
  return points >= 18 || (points >= 14 && font.weight() >= QFont::Bold);
}

// The role of a text a widget paints, told by its pen: the palette's secondary or tertiary ink (or
// the secondary ink made readable on the tint it stands on, `background` as drawn), or body text in
// any other colour.
QString paintedRole(const text_ink::Run& run, std::optional<QColor> background) {
  const QPalette& palette = run.widget->palette();
  const auto same = [&](QColor a, QColor b) { return a.rgba() == b.rgba(); };
  // The secondary colour moved towards white (on a dark tint) or black (on a light one) until it is
  // read there, whatever tint it was chosen for; no further than halfway, where body text begins.
  if (background) {
    // The role's colour is the text's at an opacity: as drawn over the tint.
    const QColor ink = kit::colour(kit::ColourRole::secondary, palette);
    const double a = ink.alphaF();
    const QColor from = QColor::fromRgbF(float(ink.redF() * a + background->redF() * (1 - a)),
                                         float(ink.greenF() * a + background->greenF() * (1 - a)),
                                         float(ink.blueF() * a + background->blueF() * (1 - a)));
    const QColor far = luminance(*background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    const auto near = [&](double t) {
      const auto at = [&](int x, int y) { return int(std::lround(x + (y - x) * t)); };
      return std::abs(run.ink.red() - at(from.red(), far.red())) <= 4 &&
             std::abs(run.ink.green() - at(from.green(), far.green())) <= 4 &&
             std::abs(run.ink.blue() - at(from.blue(), far.blue())) <= 4;
    };
    bool secondary = false;
    for (int step = 1; step <= 20 && !secondary; ++step) secondary = near(step / 40.0);
    if (secondary) return QStringLiteral("secondary");
  }
  if (same(run.ink, kit::colour(kit::ColourRole::tertiary, palette)) ||
      same(run.ink, palette.color(QPalette::PlaceholderText)))
    return QStringLiteral("tertiary");
  if (same(run.ink, kit::colour(kit::ColourRole::secondary, palette)) ||
      same(run.ink, kit::textColour(kit::ColourRole::secondary, run.widget)))
    return QStringLiteral("secondary");
  if (same(run.ink, palette.color(QPalette::Link))) return QStringLiteral("link");
  return large(run.font, run.widget) ? QStringLiteral("large") : QString();
}

// Drawn at less than full opacity: through an opacity effect on the widget or a widget around it,
// or by a painter's opacity.
bool faded(double opacity) { return opacity < 0.995; }

// A faded or disabled text keeps 3:1, as a secondary text does: an inactive part of a page is still
// read. Measured as drawn, through its fade and in the palette's disabled colours.
std::optional<double> fadedGoal(std::optional<double> goal, double opacity, bool enabled = true) {
  if (!goal || (enabled && !faded(opacity))) return goal;
  return std::min(*goal, 3.0);
}

QString roleName(const QString& role, double opacity, bool enabled = true) {
  QString name = role.isEmpty() ? QStringLiteral("body") : role;
  if (!enabled) name += QStringLiteral(", disabled");
  if (faded(opacity)) name += QStringLiteral(", faded to ") + QString::number(opacity, 'f', 2);
  return name;
}

}  // namespace

double ratio(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::optional<Reading> measure(const QImage& area) {
  // A line's pixels come in runs of one colour, each counted at once. The colours are kept in the
  // order they are first met (top to bottom, left to right): of two colours as frequent, or as far
  // from the background, the first met wins, whatever order the index keeps them in.
  const bool plain = area.format() == QImage::Format_RGB32 || area.format() == QImage::Format_ARGB32;
  std::vector<QRgb> row(plain ? 0 : area.width());
  std::vector<std::pair<QRgb, int>> counts;
  std::unordered_map<QRgb, std::size_t> at;
  for (int y = 0; y < area.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(area.constScanLine(y));
    if (!plain) {
      for (int x = 0; x < area.width(); ++x) row[x] = area.pixel(x, y);
      line = row.data();
    }
    for (int x = 0; x < area.width();) {
      const QRgb colour = line[x] | 0xff000000u;
      int run = 1;
      while (x + run < area.width() && (line[x + run] | 0xff000000u) == colour) ++run;
      const auto [found, added] = at.try_emplace(colour, counts.size());
      if (added) counts.emplace_back(colour, 0);
      counts[found->second].second += run;
      x += run;
    }
  }
  if (counts.size() < 2) return std::nullopt;
  QRgb background = 0;
  int most = -1;
  for (const auto& [rgb, count] : counts)
    if (count > most) most = count, background = rgb;
  Reading reading{1, QColor(), QColor::fromRgb(background)};
  for (const auto& [rgb, count] : counts) {
    const double r = ratio(QColor::fromRgb(rgb), reading.background);
    if (r > reading.ratio) reading.ratio = r, reading.ink = QColor::fromRgb(rgb);
  }
  return reading;
}

namespace {

using Judge = std::function<void(const QString& where, const std::optional<Reading>&, double goal)>;

// Texts the application's own widgets paint themselves (a GPU card's name and figures, a work bar's
// title, a list's rows): each run's box as drawn, for the runs `wanted` keeps; `state` names the
// state they were drawn in (a selected row). Labels are measured apart; Qt's own widgets draw their
// texts in the style's palette colours.
void judgePainted(QWidget* top, const QImage& drawn, const std::vector<text_ink::Run>& runs,
                  const std::function<bool(const text_ink::Run&)>& wanted, const QString& state,
                  const Judge& judge) {
  // A run per font a line falls back to: each widget's reading is told once.
  std::set<std::pair<const QWidget*, QString>> told;
  for (const text_ink::Run& run : runs) {
    const QWidget* w = run.widget;
    if (qobject_cast<const QLabel*>(w) || qtOwn(w)) continue;
    if (!wanted(run)) continue;
    // A run of marks alone ("…", "·") is a fallback font's part of a line: the line is read by
    // its letters.
    if (std::none_of(run.text.begin(), run.text.end(), [](QChar c) { return c.isLetterOrNumber(); }))
      continue;
    const QRect box = run.box.toAlignedRect().translated(w->mapTo(top, QPoint(0, 0)));
    // A widget over the text (a card's badge, the bottom panel) shows its own drawing there.
    const QWidget* onTop = top->childAt(box.center());
    if (onTop != w && !(onTop == nullptr && w == top)) continue;
    QRect shown = box & top->rect();
    for (const QWidget* p = w; p && p != top; p = p->parentWidget())
      shown &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
    if (shown.width() < 2 || shown.height() < 2) continue;
    const auto reading = measure(pixelsOf(drawn, shown));
    const QString role =
        paintedRole(run, reading ? std::optional<QColor>(reading->background) : std::nullopt);
    const auto goal = fadedGoal(goalOf(role), run.opacity, w->isEnabled());
    if (!goal) continue;
    if (reading && !told.insert({w, reading->ink.name() + reading->background.name() + role}).second)
      continue;
    judge(QStringLiteral("painted %1 \"%2\" (%3%4)")
              .arg(QString::fromLatin1(ownerOf(w)->metaObject()->className()), shortText(run.text),
                   roleName(role, run.opacity, w->isEnabled()), state),
          reading, *goal);
  }
}

// The rows of a list in sight of its viewport, top to bottom.
std::vector<QModelIndex> rowsInSight(const QAbstractItemView* view) {
  std::vector<QModelIndex> rows;
  const QRect sight = view->viewport()->rect();
  for (int at = 0, count = view->model()->rowCount(view->rootIndex()); at < count; ++at) {
    const QModelIndex index = view->model()->index(at, 0, view->rootIndex());
    if (sight.contains(view->visualRect(index))) rows.push_back(index);
  }
  return rows;
}

void hover(QAbstractItemView* view, const QModelIndex& index) {
  const QPointF at = index.isValid() ? QPointF(view->visualRect(index).center()) : QPointF(-1, -1);
  QHoverEvent event(index.isValid() ? QEvent::HoverMove : QEvent::HoverLeave, at,
                    view->viewport()->mapToGlobal(at), QPointF(-1, -1));
  QApplication::sendEvent(view->viewport(), &event);
}

// The application's lists with their rows drawn as a user sees them once picked and under the
// pointer: every other row in sight selected (from the first row, then from the second, so that
// every row is seen selected whatever its script), and the second row under the pointer (unselected
// in the first drawing, selected in the second). The page is drawn again each way, each of those
// rows' texts measured, and the lists put back.
void judgeRowStates(QWidget* top, const Judge& judge, std::size_t first) {
  struct Shown {
    QAbstractItemView* view;
    QItemSelection before;
    std::vector<QRect> selected;
    QRect hovered;
  };
  std::vector<Shown> lists;
  for (auto* view : top->findChildren<QAbstractItemView*>()) {
    if (!view->isVisibleTo(top) || qtOwn(view) || !view->model() || !view->selectionModel()) continue;
    const auto rows = rowsInSight(view);
    if (rows.size() <= first) continue;
    Shown shown{view, view->selectionModel()->selection(), {}, {}};
    QItemSelection picked;
    for (size_t i = first; i < rows.size(); i += 2) {
      picked.select(rows[i], rows[i]);
      shown.selected.push_back(view->visualRect(rows[i]));
    }
    view->selectionModel()->select(picked, QItemSelectionModel::ClearAndSelect);
    if (rows.size() > 1) {
      hover(view, rows[1]);
      shown.hovered = view->visualRect(rows[1]);
    }
    lists.push_back(std::move(shown));
  }
  if (lists.empty()) return;
  QApplication::processEvents();
  const QImage drawn = top->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const auto runs = text_ink::drawnTexts(top);
  for (const Shown& list : lists) {
    const QWidget* viewport = list.view->viewport();
    // Where a run of the viewport or of a button over a row lies, in the viewport's coordinates.
    const auto centre = [&](const text_ink::Run& run) {
      return run.widget->mapTo(viewport, run.box.center().toPoint());
    };
    const auto inside = [&](const text_ink::Run& run) {
      return run.widget == viewport || viewport->isAncestorOf(run.widget);
    };
    judgePainted(
        top, drawn, runs,
        [&](const text_ink::Run& run) {
          return inside(run) && std::any_of(list.selected.begin(), list.selected.end(),
                                            [&](const QRect& row) { return row.contains(centre(run)); });
        },
        first == 0 ? QStringLiteral(", selected row") : QStringLiteral(", selected row, second drawing"),
        judge);
    if (!list.hovered.isEmpty())
      judgePainted(
          top, drawn, runs,
          [&](const text_ink::Run& run) { return inside(run) && list.hovered.contains(centre(run)); },
          first == 0 ? QStringLiteral(", hovered row") : QStringLiteral(", selected row under the pointer"),
          judge);
  }
  for (const Shown& list : lists) {
    list.view->selectionModel()->select(list.before, QItemSelectionModel::ClearAndSelect);
    hover(list.view, QModelIndex());
  }
  QApplication::processEvents();
}

// Every text's reading in `drawn`, the page's pixels; `runs` are the texts the page paints itself.
QStringList judgeAll(QWidget* top, bool all, const QImage& drawn, const std::vector<text_ink::Run>& runs) {
  QStringList lines;
  const Judge judge = [&](const QString& where, const std::optional<Reading>& reading, double goal) {
    // One colour throughout: the text lies under another widget or out of sight, which is the
    // layout check's to judge.
    if (!reading) return;
    const QString detail =
        QStringLiteral("%1 %2 on %3, goal %4")
            .arg(figure(reading->ratio), reading->ink.name(), reading->background.name(), figure(goal));
    if (reading->ratio + 0.005 < goal)
      lines << QStringLiteral("low-contrast %1: %2").arg(where, detail);
    else if (all)
      lines << QStringLiteral("contrast %1: %2").arg(where, detail);
  };
  for (auto* label : top->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(top) || label->text().trimmed().isEmpty()) continue;
    const double opacity = text_ink::shownOpacity(label, top);
    // A link is a word in a colour, as a state word is.
    const bool link =
        label->openExternalLinks() || label->text().contains(QLatin1String("<a"), Qt::CaseInsensitive);
    const QString role = link && roleOf(label).isEmpty() ? QStringLiteral("link") : roleOf(label);
    const auto goal = fadedGoal(goalOf(role), opacity, label->isEnabled());
    if (!goal) continue;
    // A label under another widget (the bottom panel over the dashboard) shows that widget's
    // drawing, not its own.
    const QWidget* onTop = top->childAt(label->mapTo(top, label->rect().center()));
    if (onTop && onTop != label && !label->isAncestorOf(onTop)) continue;
    const QRect shown = shownRect(label, top);
    // A label mostly scrolled out of its view (a row at the list's edge) is read once scrolled to:
    // the sliver shown holds no whole letter to measure.
    if (shown.width() < 2 || shown.height() < 2 || shown.height() * 2 < label->contentsRect().height())
      continue;
    const QString text =
        shortText(label->accessibleName().isEmpty() ? label->text() : label->accessibleName());
    judge(QStringLiteral("\"%1\" (%2)").arg(text, roleName(role, opacity, label->isEnabled())),
          measure(pixelsOf(drawn, shown)), *goal);
  }
  judgePainted(
      top, drawn, runs, [](const text_ink::Run&) { return true; }, QString(), judge);
  judgeRowStates(top, judge, 0);
  judgeRowStates(top, judge, 1);
  return lines;
}

}  // namespace

QStringList check(QWidget* top, bool all) {
  // The page's pixels first, its texts after, as the checks have always drawn them.
  const QImage pixels = top->grab().toImage().convertToFormat(QImage::Format_RGB32);
  return judgeAll(top, all, pixels, text_ink::drawnTexts(top));
}

QStringList check(QWidget* top, bool all, const std::vector<text_ink::Run>& runs) {
  return judgeAll(top, all, top->grab().toImage().convertToFormat(QImage::Format_RGB32), runs);
}

}  // namespace contrast_check
