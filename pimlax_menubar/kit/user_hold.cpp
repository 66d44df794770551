/*
 * Holds back work that would replace widgets while a mouse button or popup is held inside one
 * view. An application-wide event filter tracks the press, held() adds the active popup to it, and
 * whenFree() either runs the work at once or keeps it until the filter sees the hold end.
 */
#include "kit/user_hold.h"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QWidget>

namespace kit {

UserHold::UserHold(QWidget* root) : QObject(root), root_(root) { qApp->installEventFilter(this); }

UserHold::~UserHold() {
  if (qApp) qApp->removeEventFilter(this);
}

bool UserHold::inside(QObject* object) const {
  // Walks parents across windows: a combo's list is a window of its own whose parent is the combo.
  for (QObject* o = object; o; o = o->parent())
    if (o == root_) return true;
  return false;
}

bool UserHold::held() const {
  if (pressed_) return true;
  QWidget* popup = QApplication::activePopupWidget();
  return popup && popup->isVisible() && inside(popup);
}

void UserHold::whenFree(std::function<void()> work) {
  if (!held()) {
    pending_ = nullptr;
    work();
    return;
  }
  pending_ = std::move(work);
}

void UserHold::releaseLater() {
  if (!pending_) return;
  // Queued: the release becomes its click, and the popup its choice, before the widgets change.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Asked again because a new press or popup may have begun since this call was queued; the
        // work then waits for the next release.
        if (!pending_ || held()) return;
        // Emptied before the call, so a request that the work itself makes through whenFree() is
        // not wiped afterwards.
        auto work = std::move(pending_);
        pending_ = nullptr;
        work();
      },
      Qt::QueuedConnection);
}

bool UserHold::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      if (watched->isWidgetType() && inside(watched)) pressed_ = true;
      break;
    case QEvent::MouseButtonRelease:
      // buttons() holds what is still down, so with two buttons pressed only the second release
      // ends the hold.
      if (pressed_ && static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) {
        pressed_ = false;
        releaseLater();
      }
      break;
    case QEvent::Hide:
      if (watched->isWidgetType() && static_cast<QWidget*>(watched)->windowType() == Qt::Popup &&
          inside(watched))
        releaseLater();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kit
