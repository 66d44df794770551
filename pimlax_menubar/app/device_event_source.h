#pragma once

#include <memory>
#include <optional>
#include <string>

namespace app {

// The device manager as the GPU observer meets it: libudev on a running system, a fake in tests.
// Each step that can fail gives 0 or a negative errno.
class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  // A monitor of the named event source: "udev" (events after the udev daemon handled them) or
  // "kernel" (the kernel's own).
  virtual int openMonitor(const std::string& source) = 0;
  // Only events of the devices of this subsystem.
  virtual int matchSubsystem(const std::string& subsystem) = 0;
  // Events wait on the descriptor from now on.
  virtual int enableReceiving() = 0;
  // Readable while events wait; a negative errno on failure.
  virtual int descriptor() = 0;
  // Takes the next waiting event: its action ("add", "remove", "bind", "unbind", "change" ...);
  // none when no event waits.
  virtual std::optional<std::string> receive() = 0;
  // Releases the monitor and whatever came with it; harmless when nothing is open.
  virtual void close() = 0;
};

// libudev.
std::unique_ptr<DeviceEventSource> udevEventSource();

// "udev" while the udev daemon runs, else "kernel" (containers, bare systems).
std::string defaultEventSourceName();

}  // namespace app
