#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

// A started service process that its owner can wait for and terminate. A
// handle dropped while its process still runs hands it to a detached waiter,
// so it is reaped whenever it ends and never left as a zombie.
class DaemonProcess {
 public:
  explicit DaemonProcess(pid_t pid) : pid_(pid) {}
  // One whose output is appended to `log`, which held `logFrom` bytes when
  // it started: what it wrote there is its own.
  DaemonProcess(pid_t pid, std::string log, std::uintmax_t logFrom)
      : pid_(pid), log_(std::move(log)), logFrom_(logFrom) {}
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
  // Once it has ended: the last line it wrote to its log (a service that
  // refuses to start says why in one line), when it wrote one.
  std::optional<std::string> endedSaying();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_;
  std::uintmax_t logFrom_ = 0;
};
