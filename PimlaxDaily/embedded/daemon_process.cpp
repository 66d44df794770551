#include "embedded/daemon_process.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <sys/wait.h>

#include "runtime/child_reaper.h"

namespace {

// How often a bounded wait looks at the process.
constexpr auto waitStep = std::chrono::milliseconds(10);

}  // namespace

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !status_ && running()) reapDetached(pid_, -1, -1);
}

DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

DaemonProcess& DaemonProcess::operator=(DaemonProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_ && running()) reapDetached(pid_, -1, -1);
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool DaemonProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_)
    status_ = status;
  else if (r < 0 && errno == ECHILD)
    status_ = -1;
  return !status_;
}

void DaemonProcess::terminate() {
  if (running()) kill(pid_, SIGTERM);
}

std::optional<int> DaemonProcess::wait(std::optional<std::chrono::milliseconds> limit) {
  if (pid_ <= 0) return std::nullopt;
  if (!limit) {
    int status = 0;
    while (!status_) {
      const pid_t r = waitpid(pid_, &status, 0);
      if (r == pid_)
        status_ = status;
      else if (r < 0 && errno != EINTR)
        status_ = -1;
    }
    return status_;
  }
  const auto until = std::chrono::steady_clock::now() + *limit;
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(waitStep);
  return status_;
}
