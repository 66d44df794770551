#include "kit/screen_fit.h"

#include <QEvent>
#include <QMainWindow>
#include <QScreen>
#include <QVariant>
#include <QWidget>

namespace kit {

namespace {

// The frame the window manager adds, before the window has been shown once
// and its own is known: a title bar and thin borders.
constexpr QSize assumedFrame(16, 40);

const char* const fittedKey = "zunorFittedSize";

QSize frameOf(const QWidget* window) {
  const QSize frame = window->frameGeometry().size() - window->geometry().size();
  return window->testAttribute(Qt::WA_WState_Created) && !frame.isEmpty() ? frame : assumedFrame;
}

void fit(QWidget* window, bool place) {
  const QScreen* screen = window->screen();
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  const QSize frame = frameOf(window);
  const QSize room = roomFor(available, frame);
  const auto bounded = [&](QSize size) { return size.boundedTo(room); };
  if (auto* main = qobject_cast<QMainWindow*>(window); main != nullptr && main->centralWidget() != nullptr) {
    QWidget* central = main->centralWidget();
    if (bounded(central->minimumSize()) != central->minimumSize())
      central->setMinimumSize(bounded(central->minimumSize()));
  }
  if (bounded(window->minimumSize()) != window->minimumSize())
    window->setMinimumSize(bounded(window->minimumSize()));
  // The size the window was built with is fitted; one its caller chose
  // since (the page harness renders at the size it asks for) stays.
  const QVariant fitted = window->property(fittedKey);
  if (!fitted.isValid() || fitted.toSize() == window->size()) {
    if (bounded(window->size()) != window->size()) window->resize(bounded(window->size()));
    window->setProperty(fittedKey, window->size());
  }
  const QRect outer(window->pos(), window->size() + frame);
  if (place && !available.contains(outer)) {
    QRect placed(QPoint(), outer.size());
    placed.moveCenter(available.center());
    window->move(qMax(placed.left(), available.left()), qMax(placed.top(), available.top()));
  }
}

class ScreenFit : public QObject {
 public:
  explicit ScreenFit(QWidget* window) : QObject(window), window_(window) {
    window_->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Show comes before the window is mapped; a new central widget or a new
    // screen brings its own minimum, without moving a window the user placed.
    if (watched != window_) return false;
    if (event->type() == QEvent::Show) fit(window_, true);
    if (event->type() == QEvent::ScreenChangeInternal || event->type() == QEvent::LayoutRequest)
      fit(window_, false);
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* window_;
};

}  // namespace

QSize roomFor(const QRect& available, QSize frame) {
  return (available.size() - frame).expandedTo(QSize(1, 1));
}

QSize screenRoom(const QWidget* window) {
  const QScreen* screen = window->screen();
  if (screen == nullptr) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  return roomFor(screen->availableGeometry(), frameOf(window));
}

void keepOnScreen(QWidget* window) {
  static const char* const kept = "zunorKeptOnScreen";
  if (!window->property(kept).toBool()) {
    window->setProperty(kept, true);
    new ScreenFit(window);
  }
  fit(window, !window->isVisible());
}

}  // namespace kit
