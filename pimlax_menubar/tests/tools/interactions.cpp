/*
 * Plays a user's steps on live widgets, partly by sending them Qt events and partly by calling
 * their own methods. Targets are looked for depth-first among the widgets shown under the page,
 * and the first match wins. Rows of a long list are looked up in the list's model instead and
 * scrolled into sight, after which their buttons can be found as widgets. Events are delivered
 * with sendEvent, so a widget's handler has run by the time the step goes on. Keys are the
 * exception to the search: they go to whichever widget holds the focus.
 */
#include "interactions.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>
#include <QToolButton>

#include <cmath>

#include "kit/row_list.h"
#include "kit/text_field.h"
#include "page_registry.h"

namespace interactions {
namespace {

// A text as shown: "&&" is "&", a lone "&" marks a mnemonic.
QString withoutMnemonic(const QString& text) {
  // The mark is skipped and the character after it copied unread: "&Open" gives "Open", "A && B"
  // gives "A & B". A "&" at the very end has nothing after it and is kept.
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// isVisibleTo asks whether the widget would show if `top` did, so a page that is not on screen can
// still be worked on. `top` itself counts even when hidden.
bool shown(const QWidget* widget, const QWidget* top) {
  return widget == top || (widget->isVisibleTo(top) && !widget->isHidden());
}

// The match is exact and case-sensitive. An empty text matches nothing, so a button with just an
// icon is not picked by an empty string.
bool reads(const QString& text, const QString& wanted) {
  return !text.isEmpty() && (text == wanted || withoutMnemonic(text) == wanted);
}

// Depth-first, in the order the dump lists them.
template <class Visit>
bool walk(QWidget* widget, const QWidget* top, Visit visit) {
  // A hidden widget takes its whole subtree out of the search. Once visit returns true the walk
  // unwinds without visiting more.
  if (!shown(widget, top)) return false;
  if (visit(widget)) return true;
  for (QObject* child : widget->children()) {
    auto* sub = qobject_cast<QWidget*>(child);
    // Open popups (context menus, popovers) are reached through the widget they belong to.
    if (sub && (!sub->isWindow() || sub->windowType() == Qt::Popup) && walk(sub, top, visit)) return true;
  }
  return false;
}

// Works on a closed menu as well. An item is tried before its submenu, and a disabled item is
// passed over while its submenu is still searched.
QAction* menuAction(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (!action->isVisible() || action->isSeparator()) continue;
    if (action->isEnabled() && reads(action->text(), text)) return action;
    if (action->menu()) {
      if (QAction* found = menuAction(action->menu(), text)) return found;
    }
  }
  return nullptr;
}

QWidget* namedOrNull(QWidget* top, const QString& name) {
  QWidget* found = nullptr;
  walk(top, top, [&](QWidget* w) {
    if (w->objectName() != name) return false;
    found = w;
    return true;
  });
  return found;
}

// `step` is the option's name, used to start the error text.
QWidget* named(QWidget* top, const QString& name, const char* step) {
  QWidget* found = namedOrNull(top, name);
  if (!found)
    throw page_harness::UsageError(std::string(step) + ": no visible widget named " + name.toStdString());
  return found;
}

// At a screen position: the widget may move under the mouse while dragged.
void send(QWidget* widget, QEvent::Type type, QPointF global, Qt::MouseButtons buttons) {
  QPointF local = widget->mapFromGlobal(global);
  // `button` is the one that changed, none for a move; `buttons` is the state after the event, so
  // callers pass NoButton with a release.
  Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// The first enabled action of the widget itself, then of its button's menu,
// whose text reads `text`.
QAction* ownAction(QWidget* widget, const QString& text) {
  for (QAction* action : widget->actions())
    if (action->isVisible() && action->isEnabled() && reads(action->text(), text)) return action;
  // The menu of a disabled button cannot be opened by a user, so its items are not offered.
  if (auto* button = qobject_cast<QToolButton*>(widget); button && button->menu() && button->isEnabled())
    return menuAction(button->menu(), text);
  return nullptr;
}

// The first enabled button under `scope` whose text or tooltip reads `text`.
QAbstractButton* buttonReading(QWidget* scope, const QWidget* top, const QString& text) {
  // The search starts at `scope`, whose own text can match too, while visibility is judged up to
  // `top`.
  QAbstractButton* found = nullptr;
  walk(scope, top, [&](QWidget* w) {
    auto* b = qobject_cast<QAbstractButton*>(w);
    if (!b || !b->isEnabled() || !(reads(b->text(), text) || reads(b->toolTip(), text))) return false;
    found = b;
    return true;
  });
  return found;
}

// A row of a long list: keyed `name`, holding a button named `name`, or (with `byTitle`) an enabled
// row that is one button and reads `name`.
struct ListRowHit {
  // Null when no row was found; callers test this before using the other fields.
  kit::RowListView* view = nullptr;
  int row = -1;
  // True when the row itself matched, by key or by title. False when one of its buttons has the
  // name: the click then still has to find that button as a widget.
  bool byKey = false;
};

// Reads the models, so rows out of sight are found too. The first row that fits wins. A key
// matches even on a disabled row, so the caller checks `enabled` before clicking.
ListRowHit listRow(QWidget* top, const QString& name, bool byTitle) {
  for (auto* view : top->findChildren<kit::RowListView*>()) {
    if (!shown(view, top)) continue;
    const auto& rows = view->rowModel()->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      if (row.key == name) return {view, int(i), true};
      if (byTitle && row.pickable && row.enabled && reads(row.title, name)) return {view, int(i), true};
      for (const auto& button : row.buttons)
        if (button.name == name) return {view, int(i), false};
    }
  }
  return {};
}

// Scrolls the row into sight, where it has its buttons.
QPoint reveal(const ListRowHit& hit) {
  // Events are run before the rectangle is read, and a second round takes up work the first left
  // queued. The point returned is in the viewport's coordinates.
  const QModelIndex index = hit.view->rowModel()->index(hit.row);
  hit.view->scrollTo(index);
  QApplication::processEvents();
  QApplication::processEvents();
  return hit.view->visualRect(index).center();
}

}  // namespace

// Tries `text` as a row of a long list, as NAME/TEXT, as an object name, and last as the text of a
// button or menu item anywhere on the page. The first reading that fits acts and ends the step, so
// an object name wins over a label that reads the same.
void click(QWidget* top, const QString& text) {
  // For "disk1/Eject" the row keyed "disk1" is scrolled into sight first, as the lookups further
  // down see just the widgets that exist. A slash at position 0 does not split the text.
  if (qsizetype slash = text.indexOf(QLatin1Char('/')); slash > 0) {
    if (const auto hit = listRow(top, text.left(slash), false); hit.view) reveal(hit);
  }
  // A hit that cannot be clicked as a whole is merely scrolled to, and the search goes on below.
  if (const auto hit = listRow(top, text, true); hit.view) {
    const QPoint at = reveal(hit);
    const auto& row = hit.view->rowModel()->row(hit.row);
    // A row that is one button takes a press and release at its middle.
    if (hit.byKey && row.pickable && row.enabled) {
      // A scroll area takes mouse events on its viewport, and `at` is in that widget's
      // coordinates.
      QWidget* viewport = hit.view->viewport();
      const QPointF global = viewport->mapToGlobal(QPointF(at));
      send(viewport, QEvent::MouseButtonPress, global, Qt::LeftButton);
      send(viewport, QEvent::MouseButtonRelease, global, Qt::NoButton);
      return;
    }
  }
  if (qsizetype slash = text.indexOf(QLatin1Char('/')); slash > 0) {
    // Without a visible widget of that name the slash is ordinary text, so a button labelled
    // "Start/Stop" can still be found. The first slash splits: "a/b/c" looks for "b/c" in "a".
    if (QWidget* scope = namedOrNull(top, text.left(slash))) {
      const QString wanted = text.mid(slash + 1);
      if (QAction* action = ownAction(scope, wanted)) {
        action->trigger();
        return;
      }
      QAbstractButton* inside = buttonReading(scope, top, wanted);
      if (!inside)
        throw page_harness::UsageError("--click: " + text.left(slash).toStdString() + " offers no " +
                                       wanted.toStdString());
      inside->click();
      return;
    }
  }
  // A widget by its object name: a button is clicked, anything else takes a
  // press and release at its middle.
  if (QWidget* target = namedOrNull(top, text)) {
    // click() on a disabled button does nothing, so without this test the step would pass with no
    // effect.
    if (!target->isEnabled())
      throw page_harness::UsageError("--click: " + text.toStdString() + " is disabled");
    if (auto* b = qobject_cast<QAbstractButton*>(target)) {
      b->click();
      return;
    }
    const QPointF middle = target->mapToGlobal(QRectF(target->rect()).center());
    send(target, QEvent::MouseButtonPress, middle, Qt::LeftButton);
    send(target, QEvent::MouseButtonRelease, middle, Qt::NoButton);
    return;
  }
  QAbstractButton* button = nullptr;
  QAction* action = nullptr;
  // Buttons and menu items share one walk, so whichever comes first on the page is taken.
  // Accessible names are read here, though not in the NAME/TEXT form.
  walk(top, top, [&](QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isEnabled()) {
      if (reads(b->text(), text) || reads(b->toolTip(), text) || reads(b->accessibleName(), text) ||
          b->objectName() == text) {
        button = b;
        return true;
      }
    }
    if (auto* menu = qobject_cast<QMenu*>(w)) action = menuAction(menu, text);
    // A window's menus: their items as if opened, and so filled as they are as they open.
    if (auto* bar = qobject_cast<QMenuBar*>(w)) {
      for (QAction* title : bar->actions()) {
        QMenu* menu = title->menu();
        if (action || !title->isVisible() || !menu) continue;
        // Just the bar's own menus get the signal; their submenus are searched with the items they
        // hold.
        if (!menu->isVisible()) emit menu->aboutToShow();
        action = menuAction(menu, text);
      }
    }
    return action != nullptr;
  });
  // The click waits until the walk has ended, since its handler may rebuild the page and with it
  // the child lists being iterated.
  if (button) {
    button->click();
  } else if (action) {
    action->trigger();
  } else {
    throw page_harness::UsageError("--click: no enabled button reads " + text.toStdString());
  }
}

void type(QWidget* top, const QString& name, const QString& text) {
  QWidget* widget = named(top, name, "--type");
  widget->setFocus();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    // The insertion replaces the selection, so an empty `text` clears the field.
    edit->selectAll();
    edit->insert(text);  // as typed: textEdited and textChanged
    // Neither Return nor a loss of focus follows the insertion, so the signal that ends an edit is
    // raised by hand.
    QMetaObject::invokeMethod(edit, "editingFinished");
  } else if (auto* field = qobject_cast<kit::TextField*>(widget)) {
    field->selectAll();
    field->insert(text);
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
    plain->selectAll();
    plain->insertPlainText(text);
  } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
    rich->selectAll();
    rich->insertPlainText(text);
  } else {
    throw page_harness::UsageError("--type: " + name.toStdString() + " is not a text field");
  }
}

// The kind of control decides how `value` is read. The kinds are tried in turn, and a widget that
// fits none of them is searched as a group of buttons.
void choose(QWidget* top, const QString& name, const QString& value) {
  QWidget* widget = named(top, name, "--choose");
  // Always throws, so the code after a failed test can rely on the value being good.
  auto fail = [&] {
    throw page_harness::UsageError("--choose: " + name.toStdString() + " offers no " + value.toStdString());
  };
  if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    // The shown text is tried before the entry's data, so a text match wins where both exist.
    int index = combo->findText(value);
    if (index < 0) index = combo->findData(value);
    if (index < 0) fail();
    // A disabled entry cannot be chosen: the pick changes nothing.
    if (!(combo->model()->flags(combo->model()->index(index, combo->modelColumn())) & Qt::ItemIsEnabled))
      return;
    combo->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which Qt keeps for a user's pick, so handlers on
    // that signal need this call. It is also sent when the entry was already current.
    QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, index));
    return;
  }
  // A number for a slider or a spin box.
  auto number = [&]() -> double {
    bool ok = false;
    double read = value.toDouble(&ok);
    if (!ok) fail();
    return read;
  };
  if (auto* slider = qobject_cast<QAbstractSlider*>(widget)) {
    // A slider whose positions stand for other figures (10 W steps from 10 W)
    // is moved to the position of the figure.
    const double base =
        slider->property("shownBase").isValid() ? slider->property("shownBase").toDouble() : 0;
    const double step =
        slider->property("shownStep").isValid() ? slider->property("shownStep").toDouble() : 1;
    // With base 10 and step 10, "50" gives position 4, while "55" gives 4.5 and is refused.
    // Without the two properties the value is the position itself.
    const double position = (number() - base) / step;
    if (position != std::floor(position) || position < slider->minimum() || position > slider->maximum())
      fail();
    slider->setValue(int(position));
    return;
  }
  if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
    // The fraction is dropped and setValue clamps to the range, so a figure out of range is not
    // refused as it is for a slider.
    spin->setValue(int(number()));
    return;
  }
  if (auto* spin = qobject_cast<QDoubleSpinBox*>(widget)) {
    spin->setValue(number());
    return;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isCheckable()) {
    if (value != QLatin1String("on") && value != QLatin1String("off")) fail();
    // A click toggles, so it is sent only when the state differs. Unlike setChecked, it also emits
    // clicked.
    if (button->isChecked() != (value == QLatin1String("on"))) button->click();
    return;
  }
  // Serves controls that paint themselves and give a value to assistive tools. Without a value
  // interface the widget is taken as a group of buttons.
  if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget)) {
    if (QAccessibleValueInterface* slider = accessible->valueInterface()) {
      slider->setCurrentValue(number());
      return;
    }
  }
  // A group of buttons: the one whose text or tooltip reads the value.
  QAbstractButton* member = buttonReading(widget, top, value);
  if (!member) fail();
  member->click();
}

// Every event goes to the widget that was pressed, even once the point has left it, as Qt does
// while a button is held. With dx 40 the moves arrive at 20 and at 40.
void drag(QWidget* top, const QString& name, int dx, int dy) {
  QWidget* widget = named(top, name, "--drag");
  QPointF from = widget->mapToGlobal(QRectF(widget->rect()).center());
  QPointF to = from + QPointF(dx, dy);
  send(widget, QEvent::MouseButtonPress, from, Qt::LeftButton);
  // Halfway first, so that a drag is seen moving before it ends.
  send(widget, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
  send(widget, QEvent::MouseMove, to, Qt::LeftButton);
  send(widget, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// Returns false for a widget that is disabled, takes no drops or turns this one down; a missing
// widget throws instead.
bool drop(QWidget* top, const QString& name, const QString& text) {
  QWidget* widget = named(top, name, "--drop");
  if (!widget->acceptDrops() || !widget->isEnabled()) return false;
  QMimeData data;
  data.setText(text);
  const QPoint at = widget->rect().center();
  QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  // Starts out ignored, so that acceptance comes from a handler: a widget that does nothing with
  // the event counts as refusing it.
  enter.ignore();
  QApplication::sendEvent(widget, &enter);
  // As in a real drag, the drop follows only an accepted enter.
  if (!enter.isAccepted()) return false;
  QDropEvent dropped(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  dropped.ignore();
  QApplication::sendEvent(widget, &dropped);
  return dropped.isAccepted();
}

}  // namespace interactions

namespace interactions {

// The double-click event stands in place of the second press, as Qt delivers it, so the widget
// also gets the single click before it.
void doubleClick(QWidget* top, const QString& name) {
  QWidget* widget = named(top, name, "--double-click");
  QPointF at = widget->mapToGlobal(QRectF(widget->rect()).center());
  send(widget, QEvent::MouseButtonPress, at, Qt::LeftButton);
  send(widget, QEvent::MouseButtonRelease, at, Qt::NoButton);
  send(widget, QEvent::MouseButtonDblClick, at, Qt::LeftButton);
  send(widget, QEvent::MouseButtonRelease, at, Qt::NoButton);
}

}  // namespace interactions

namespace interactions {

void contextMenu(QWidget* top, const QString& name) {
  // Takes a row by its key alone. Where a button in the row has the name, the button itself gets
  // the event through the lookup below.
  if (const auto hit = listRow(top, name, false); hit.view && hit.byKey) {
    const QPoint at = reveal(hit);
    QWidget* viewport = hit.view->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
    return;
  }
  QWidget* widget = named(top, name, "--context");
  const QPoint at = widget->rect().center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
  QApplication::sendEvent(widget, &event);
}

void key(const QString& name) {
  // Zero stands for a name that is not known.
  int code = 0;
  if (name == QLatin1String("Return")) code = Qt::Key_Return;
  if (name == QLatin1String("Escape")) code = Qt::Key_Escape;
  if (code == 0) throw page_harness::UsageError("--key is Return or Escape, not " + name.toStdString());
  // An open popup takes the keys: its own focused widget, else the popup.
  QWidget* target = QApplication::activePopupWidget();
  if (target && target->focusWidget()) target = target->focusWidget();
  if (!target) target = QApplication::focusWidget();
  if (!target) throw page_harness::UsageError("--key: no widget has the focus");
  // QApplication hands a key event its target ignores on to the parents, so Escape sent to a field
  // can still reach the dialog around it.
  QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

}  // namespace interactions
