/*
 * Owns one child process through its pid and keeps its wait status once known. Every check goes
 * through a non-blocking waitpid, which reaps the child when it has ended, so the status is stored
 * at that moment and answered from memory afterwards. Moving passes the duty to reap on to the new
 * handle.
 */
#include "embedded/daemon_process.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/wait.h>

#include "runtime/child_reaper.h"
#include "unicode/utf8.h"

namespace {

// How often a bounded wait looks at the process.
constexpr auto waitStep = std::chrono::milliseconds(10);

}  // namespace

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !status_ && running()) reapDetached(pid_, -1, -1);
}

DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), log_(std::move(other.log_)), logFrom_(other.logFrom_) {
  // A pid of -1 makes the moved-from handle inert: its destructor hands nothing over.
  other.pid_ = -1;
}

DaemonProcess& DaemonProcess::operator=(DaemonProcess&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, or the old child's pid would be lost unreaped.
    if (pid_ > 0 && !status_ && running()) reapDetached(pid_, -1, -1);
    pid_ = other.pid_;
    status_ = other.status_;
    log_ = std::move(other.log_);
    logFrom_ = other.logFrom_;
    other.pid_ = -1;
  }
  return *this;
}

bool DaemonProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // Returns 0 while the child runs. ECHILD means there is no such child left to wait for, so it
  // counts as ended with status -1.
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_)
    status_ = status;
  else if (r < 0 && errno == ECHILD)
    status_ = -1;
  return !status_;
}

void DaemonProcess::terminate() {
  // Checking first keeps the signal from a pid already reaped, which the system may have given to
  // another process.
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
  // A limit of zero still looks at the process once.
  const auto until = std::chrono::steady_clock::now() + *limit;
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(waitStep);
  return status_;
}

std::optional<std::string> DaemonProcess::endedSaying() {
  if (log_.empty() || pid_ <= 0 || running()) return std::nullopt;
  std::ifstream in(log_, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(logFrom_))) return std::nullopt;
  // A start refusal is one short line; a long tail is not read whole.
  constexpr std::size_t kRead = 64 * 1024;
  std::string written(kRead, '\0');
  in.read(written.data(), static_cast<std::streamsize>(kRead));
  written.resize(static_cast<std::size_t>(in.gcount()));
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r' || written.back() == ' '))
    written.pop_back();
  if (written.empty()) return std::nullopt;
  // Trailing line ends are gone by now, so "a\nb\n" gives "b"; text without a newline is returned
  // whole.
  const auto newline = written.rfind('\n');
  return unicode::decodeUtf8Lossy(newline == std::string::npos ? written : written.substr(newline + 1));
}
