#include "interactions.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>

#include "page_registry.h"

namespace interactions {
namespace {

// A text as shown: "&&" is "&", a lone "&" marks a mnemonic.
QString withoutMnemonic(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

bool shown(const QWidget* widget, const QWidget* top) {
  return widget == top || (widget->isVisibleTo(top) && !widget->isHidden());
}

bool reads(const QString& text, const QString& wanted) {
  return !text.isEmpty() && (text == wanted || withoutMnemonic(text) == wanted);
}

// Depth-first, in the order the dump lists them.
template <class Visit>
bool walk(QWidget* widget, const QWidget* top, Visit visit) {
  if (!shown(widget, top)) return false;
  if (visit(widget)) return true;
  for (QObject* child : widget->children()) {
    auto* sub = qobject_cast<QWidget*>(child);
    if (sub && !sub->isWindow() && walk(sub, top, visit)) return true;
  }
  return false;
}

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

QWidget* named(QWidget* top, const QString& name, const char* step) {
  QWidget* found = nullptr;
  walk(top, top, [&](QWidget* w) {
    if (w->objectName() != name) return false;
    found = w;
    return true;
  });
  if (!found)
    throw page_harness::UsageError(std::string(step) + ": no visible widget named " + name.toStdString());
  return found;
}

// At a screen position: the widget may move under the mouse while dragged.
void send(QWidget* widget, QEvent::Type type, QPointF global, Qt::MouseButtons buttons) {
  QPointF local = widget->mapFromGlobal(global);
  Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

}  // namespace

void click(QWidget* top, const QString& text) {
  QAbstractButton* button = nullptr;
  QAction* action = nullptr;
  walk(top, top, [&](QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isEnabled()) {
      if (reads(b->text(), text) || reads(b->toolTip(), text) || reads(b->accessibleName(), text)) {
        button = b;
        return true;
      }
    }
    if (auto* menu = qobject_cast<QMenu*>(w)) action = menuAction(menu, text);
    return action != nullptr;
  });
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
    edit->selectAll();
    edit->insert(text);  // as typed: textEdited and textChanged
    QMetaObject::invokeMethod(edit, "editingFinished");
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

void choose(QWidget* top, const QString& name, const QString& value) {
  QWidget* widget = named(top, name, "--choose");
  auto fail = [&] {
    throw page_harness::UsageError("--choose: " + name.toStdString() + " offers no " + value.toStdString());
  };
  if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    int index = combo->findText(value);
    if (index < 0) index = combo->findData(value);
    if (index < 0) fail();
    combo->setCurrentIndex(index);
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
    slider->setValue(int(number()));
    return;
  }
  if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
    spin->setValue(int(number()));
    return;
  }
  if (auto* spin = qobject_cast<QDoubleSpinBox*>(widget)) {
    spin->setValue(number());
    return;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isCheckable()) {
    if (value != QLatin1String("on") && value != QLatin1String("off")) fail();
    if (button->isChecked() != (value == QLatin1String("on"))) button->click();
    return;
  }
  // A group of buttons: the one whose text or tooltip reads the value.
  QAbstractButton* member = nullptr;
  walk(widget, top, [&](QWidget* w) {
    auto* b = qobject_cast<QAbstractButton*>(w);
    if (!b || !b->isEnabled() || !(reads(b->text(), value) || reads(b->toolTip(), value))) return false;
    member = b;
    return true;
  });
  if (!member) fail();
  member->click();
}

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

}  // namespace interactions

namespace interactions {

void doubleClick(QWidget* top, const QString& name) {
  QWidget* widget = named(top, name, "--double-click");
  QPointF at = widget->mapToGlobal(QRectF(widget->rect()).center());
  send(widget, QEvent::MouseButtonPress, at, Qt::LeftButton);
  send(widget, QEvent::MouseButtonRelease, at, Qt::NoButton);
  send(widget, QEvent::MouseButtonDblClick, at, Qt::LeftButton);
  send(widget, QEvent::MouseButtonRelease, at, Qt::NoButton);
}

}  // namespace interactions
