#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "app/device_event_source.h"
#include "store/store_ports.h"

class QSocketNotifier;
class QTimer;

namespace app {

// A registration that failed: the negative errno of the failing call.
struct ObserverError {
  std::string domain = "GPUConnectionObserver";
  int code = 0;
  // "GPUConnectionObserver error <code>"
  std::string description() const;
};

// Watches PCI devices come and go (added, removed, a driver bound or unbound) and calls `changed`
// once per burst, half a second after its last event, on the main thread.
class GPUConnectionObserver final : public QObject, public ::store::GPUConnectionObserver {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds debounce{500};

  using Made = std::variant<std::unique_ptr<GPUConnectionObserver>, ObserverError>;
  // Opens a monitor of `sourceName` on the "pci" subsystem and drains what already waits, so that
  // the devices present now call nothing. A failing step releases everything made before it.
  static Made make(std::function<void()> changed, std::unique_ptr<DeviceEventSource> source,
                   const std::string& sourceName);
  ~GPUConnectionObserver() override;

  // Calls `changed` `debounce` from now, instead of any call already waiting.
  void schedule();
  // Stops observing; a waiting call no longer happens. Harmless twice.
  void close();
  bool hasPending() const;

 private:
  GPUConnectionObserver(std::function<void()> changed, std::unique_ptr<DeviceEventSource> source);
  // Takes every waiting event; true when one of them attached or detached a device or its driver.
  bool drain();

  std::function<void()> changed_;
  std::unique_ptr<DeviceEventSource> source_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* pending_ = nullptr;
};

// The application's factory for its store: an observer over libudev, or the description of why
// none could be made.
store::GPUObserverFactory gpuObserverFactory(
    std::function<std::unique_ptr<DeviceEventSource>()> makeSource = udevEventSource,
    std::function<std::string()> sourceName = defaultEventSourceName);

}  // namespace app
