#include "runtime/child_reaper.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/child_runs.h"

namespace {

void drainAndReap(pid_t pid, int pipeFd, int pidFd, const std::function<void()>& ended) {
  bool open = pipeFd >= 0;
  bool reaped = pid < 0;
  char buffer[16384];
  while (open || !reaped) {
    pollfd fds[2];
    nfds_t count = 0;
    if (open) fds[count++] = {pipeFd, POLLIN, 0};
    if (!reaped && pidFd >= 0) fds[count++] = {pidFd, POLLIN, 0};
    // Without a process descriptor the exit is noticed by checking regularly.
    const int wait_ms = (!reaped && pidFd < 0) ? 100 : -1;
    if (count == 0) {
      poll(nullptr, 0, wait_ms);
    } else if (poll(fds, count, wait_ms) < 0 && errno != EINTR) {
      break;
    }
    if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(pipeFd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
    }
    if (!reaped) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        reaped = true;
        forgetRun(pid);
      }
    }
  }
  if (pipeFd >= 0) close(pipeFd);
  if (pidFd >= 0) close(pidFd);
  if (ended) ended();
}

}  // namespace

void reapDetached(pid_t pid, int pipeFd, int pidFd, std::function<void()> reaped) {
  try {
    std::thread(drainAndReap, pid, pipeFd, pidFd, reaped).detach();
  } catch (const std::system_error&) {
    // No thread to spare: reap what has already ended rather than nothing.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) forgetRun(pid);
    if (pipeFd >= 0) close(pipeFd);
    if (pidFd >= 0) close(pidFd);
    // Nobody will watch it any more: the caller is not kept waiting for an end it cannot learn of.
    if (reaped) reaped();
  }
}
