/*
 * Turns bursts of PCI device events into one delayed callback. make() opens and filters the
 * source, empties it and puts a socket notifier on its descriptor. From then on a readable
 * descriptor leads to drain(), an attach or detach found there to schedule(), and the timer's
 * timeout to changed_. gpuObserverFactory() wraps make() for the store and turns a failure into
 * text.
 */
#include "app/gpu_connection_observer.h"

#include <QSocketNotifier>
#include <QTimer>

namespace app {

std::string ObserverError::description() const { return domain + " error " + std::to_string(code); }

GPUConnectionObserver::GPUConnectionObserver(std::function<void()> changed,
                                             std::unique_ptr<DeviceEventSource> source)
    : changed_(std::move(changed)), source_(std::move(source)) {
  pending_ = new QTimer(this);
  pending_->setSingleShot(true);
  pending_->setTimerType(Qt::PreciseTimer);
  pending_->setInterval(debounce);
  // The timer goes with the observer: a call can never outlive it.
  connect(pending_, &QTimer::timeout, this, [this] {
    if (changed_) changed_();
  });
}

GPUConnectionObserver::Made GPUConnectionObserver::make(std::function<void()> changed,
                                                        std::unique_ptr<DeviceEventSource> source,
                                                        const std::string& sourceName) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<GPUConnectionObserver> observer(
      new GPUConnectionObserver(std::move(changed), std::move(source)));
  DeviceEventSource& events = *observer->source_;
  auto fail = [&](int code) -> Made {
    // The observer's destructor closes again on return, which does no harm.
    observer->close();
    return ObserverError{.code = code};
  };
  if (int code = events.openMonitor(sourceName); code < 0) return fail(code);
  // The filter must precede enableReceiving(), or events of other subsystems could be queued.
  if (int code = events.matchSubsystem("pci"); code < 0) return fail(code);
  if (int code = events.enableReceiving(); code < 0) return fail(code);
  const int fd = events.descriptor();
  if (fd < 0) return fail(fd);
  // What waits already is the present devices: taken, never reported.
  observer->drain();
  observer->notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, observer.get());
  // Captures the raw pointer because the unique_ptr is moved out on return. close() deletes the
  // notifier, so the callback cannot outlive the observer.
  connect(observer->notifier_, &QSocketNotifier::activated, observer.get(), [self = observer.get()] {
    if (self->drain()) self->schedule();
  });
  return observer;
}

GPUConnectionObserver::~GPUConnectionObserver() { close(); }

bool GPUConnectionObserver::drain() {
  bool attachOrDetach = false;
  // Reads to the end even after a match; events left behind would keep the descriptor readable and
  // wake the notifier again. Other actions, such as "change", are taken and ignored.
  while (std::optional<std::string> action = source_->receive()) {
    if (*action == "add" || *action == "remove" || *action == "bind" || *action == "unbind")
      attachOrDetach = true;
  }
  return attachOrDetach;
}

void GPUConnectionObserver::schedule() {
  // Without a notifier the observer is closed or not fully made, so no call is set up.
  if (notifier_ == nullptr) return;
  // Restarting moves the deadline: events at 0 and 300 ms give one call at 800 ms.
  pending_->start();  // a call already waiting is dropped
}

bool GPUConnectionObserver::hasPending() const { return pending_->isActive(); }

void GPUConnectionObserver::close() {
  pending_->stop();
  // The notifier goes before the source, whose close() invalidates the descriptor it watches.
  if (notifier_ != nullptr) {
    notifier_->setEnabled(false);
    delete notifier_;
    notifier_ = nullptr;
  }
  source_->close();
}

store::GPUObserverFactory gpuObserverFactory(std::function<std::unique_ptr<DeviceEventSource>()> makeSource,
                                             std::function<std::string()> sourceName) {
  return
      [makeSource = std::move(makeSource), sourceName = std::move(sourceName)](std::function<void()> changed)
          -> std::variant<std::unique_ptr<::store::GPUConnectionObserver>, std::string> {
        // Each use of the factory makes a fresh source and asks for the source name anew.
        GPUConnectionObserver::Made made =
            GPUConnectionObserver::make(std::move(changed), makeSource(), sourceName());
        if (auto* error = std::get_if<ObserverError>(&made)) return error->description();
        return std::unique_ptr<::store::GPUConnectionObserver>(
            std::move(std::get<std::unique_ptr<GPUConnectionObserver>>(made)));
      };
}

}  // namespace app
