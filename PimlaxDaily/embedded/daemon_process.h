#pragma once

#include <chrono>
#include <optional>

#include <sys/types.h>

// A started service process that its owner can wait for and terminate. A
// handle dropped while its process still runs hands it to a detached waiter,
// so it is reaped whenever it ends and never left as a zombie.
class DaemonProcess {
 public:
  explicit DaemonProcess(pid_t pid) : pid_(pid) {}
  ~DaemonProcess();
  DaemonProcess(DaemonProcess&& other) noexcept;
  DaemonProcess& operator=(DaemonProcess&& other) noexcept;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Asks the process to stop (SIGTERM); does not wait.
  void terminate();
  // Waits until it has exited, at most `limit` when one is given; its raw
  // wait status, or absent when it still runs.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};
