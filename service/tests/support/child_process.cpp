/*
 * Starts a program in its own process group, keeps the read end of its standard output, and has a
 * thread wait for its exit. The constructor throws if the start fails or the requested ready line
 * does not come. The thread reports the exit through two atomics, which wait_exit polls and the
 * destructor consults before killing the group.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <stdexcept>

extern char** environ;

namespace support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& ready_line) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 loses close-on-exec, so it stays open in the child while both
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid, which is why kill(-pid_) also reaches its descendants in
  // that group.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  if (rc != 0) {
    ::close(out_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  pid_ = pid;
  reaper_ = std::thread([this] {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Stored before exited_, so whoever sees the flag set also reads the final status.
    status_ = status;
    exited_ = true;
  });
  if (!ready_line.empty()) {
    std::string got;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find(ready_line + "\n") == std::string::npos && std::chrono::steady_clock::now() < limit) {
      pollfd p{out_, POLLIN, 0};
      // Short waits let the time limit be checked even when the child prints nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got.find(ready_line + "\n") == std::string::npos) {
      ::kill(-pid_, SIGKILL);
      // A throwing constructor runs no destructor, and destroying a thread that is still joinable
      // would terminate the test program.
      reaper_.join();
      ::close(out_);
      throw std::runtime_error(argv[0] + " never got ready");
    }
  }
}

ChildProcess::~ChildProcess() {
  if (!exited_) ::kill(-pid_, SIGKILL);
  reaper_.join();
  ::close(out_);
}

bool ChildProcess::wait_exit(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace support
