/*
 * Wraps a libudev monitor as a DeviceEventSource, turning libudev's null results into negative
 * errno values. openMonitor() comes first; without a monitor the later steps give -EBADF, or no
 * event. The object owns the udev context and the monitor until close().
 */
#include "app/device_event_source.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>

namespace app {

namespace {

// errno of a failed libudev constructor, which may leave it unset.
int failure(int fallback) { return -(errno != 0 ? errno : fallback); }

class UdevEventSource final : public DeviceEventSource {
 public:
  ~UdevEventSource() override { close(); }

  int openMonitor(const std::string& source) override {
    // Releases an earlier monitor before the fields are overwritten.
    close();
    // Cleared so that an older error is not reported: if udev_new() fails without setting errno,
    // the result is -ENOMEM.
    errno = 0;
    udev_ = udev_new();
    if (udev_ == nullptr) return failure(ENOMEM);
    errno = 0;
    monitor_ = udev_monitor_new_from_netlink(udev_, source.c_str());
    // udev_ stays held after this failure until close() releases it.
    if (monitor_ == nullptr) return failure(EINVAL);
    return 0;
  }

  int matchSubsystem(const std::string& subsystem) override {
    if (monitor_ == nullptr) return -EBADF;
    // The null device type matches any type. libudev wants filters added before receiving is
    // enabled.
    return udev_monitor_filter_add_match_subsystem_devtype(monitor_, subsystem.c_str(), nullptr);
  }

  int enableReceiving() override {
    if (monitor_ == nullptr) return -EBADF;
    return udev_monitor_enable_receiving(monitor_);
  }

  int descriptor() override {
    if (monitor_ == nullptr) return -EBADF;
    // The descriptor belongs to the monitor and is closed with it, so callers must not close it.
    return udev_monitor_get_fd(monitor_);
  }

  std::optional<std::string> receive() override {
    if (monitor_ == nullptr) return std::nullopt;
    // Never blocks: the monitor's socket is non-blocking.
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) return std::nullopt;
    const char* action = udev_device_get_action(device);
    // Copied before the unref, which frees the device's string. A missing action becomes an empty
    // string, because nullopt would mean that no event waits.
    std::string taken = action != nullptr ? action : "";
    udev_device_unref(device);
    return taken;
  }

  void close() override {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    // Cleared so that a second close(), such as the destructor's, does nothing.
    monitor_ = nullptr;
    udev_ = nullptr;
  }

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace

std::unique_ptr<DeviceEventSource> udevEventSource() { return std::make_unique<UdevEventSource>(); }

std::string defaultEventSourceName() {
  // The udev daemon's control socket exists exactly while it runs.
  return access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
}

}  // namespace app
