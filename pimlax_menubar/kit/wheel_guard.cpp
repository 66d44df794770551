#include "kit/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace kit {

namespace {

// The nearest scrolling column around the widget, in its window.
QAbstractScrollArea* scrollingColumn(QWidget* widget) {
  for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) return area;
    if (up->isWindow()) break;
  }
  return nullptr;
}

const char* const chosenKey = "zunorWheelChosen";

// The guarded widget that `widget` is, or whose focus proxy it is (a spin
// box's or an editable combo box's line edit).
QWidget* guardedOwner(QWidget* widget) {
  if (wheelGuarded(widget)) return widget;
  QWidget* parent = widget->parentWidget();
  if (parent != nullptr && wheelGuarded(parent) && parent->focusProxy() == widget) return parent;
  return nullptr;
}

class WheelGuard : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::Polish && type != QEvent::Wheel && type != QEvent::FocusIn &&
        type != QEvent::FocusOut && type != QEvent::MouseButtonPress)
      return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* owner = widget != nullptr ? guardedOwner(widget) : nullptr;
    if (owner == nullptr) return false;
    // Qt gives wheel focus before the widget sees the wheel: without that
    // bit only a click or Tab focuses it.
    if ((owner->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) owner->setFocusPolicy(Qt::StrongFocus);
    // A click chooses the widget, also one that had the focus already.
    if (type == QEvent::MouseButtonPress) {
      owner->setProperty(chosenKey, true);
      return false;
    }
    if (type == QEvent::FocusIn || type == QEvent::FocusOut) {
      // Focus the window hands back on activation, or keeps under a popup,
      // changes nothing: the user chose the widget, or did not.
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
        owner->setProperty(chosenKey, type == QEvent::FocusIn);
      return false;
    }
    if (type != QEvent::Wheel || (owner->hasFocus() && owner->property(chosenKey).toBool())) return false;
    QAbstractScrollArea* column = scrollingColumn(owner);
    if (column == nullptr) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    QWidget* viewport = column->viewport();
    QWheelEvent passed(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                       wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                       wheel->phase(), wheel->inverted(), Qt::MouseEventNotSynthesized,
                       wheel->pointingDevice());
    QCoreApplication::sendEvent(viewport, &passed);
    event->accept();
    return true;
  }
};

QPointer<WheelGuard>& installed() {
  static QPointer<WheelGuard> guard;
  return guard;
}

}  // namespace

bool wheelGuarded(const QWidget* widget) {
  return (qobject_cast<const QAbstractSlider*>(widget) != nullptr &&
          qobject_cast<const QScrollBar*>(widget) == nullptr) ||
         qobject_cast<const QComboBox*>(widget) != nullptr ||
         qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

void guardWheel() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || installed()) return;
  installed() = new WheelGuard(application);
  application->installEventFilter(installed());
}

}  // namespace kit
