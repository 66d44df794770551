#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

namespace kit {

// What the user is doing inside a view: a mouse button held down over one of
// its widgets, or a popup (a combo's list, a menu) opened from one. A view
// that must replace widgets waits until the user is done, so that a press
// still ends as a click on the control it began on and an open popup stays.
class UserHold : public QObject {
  Q_OBJECT
 public:
  explicit UserHold(QWidget* root);
  ~UserHold() override;

  bool held() const;
  // Runs `work` now when the user holds nothing inside the view; otherwise once
  // the hold ends, after the release or the popup's close has been delivered.
  // A later call replaces a waiting one.
  void whenFree(std::function<void()> work);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool inside(QObject* object) const;
  void releaseLater();

  QWidget* root_;
  bool pressed_ = false;
  std::function<void()> pending_;
};

}  // namespace kit
