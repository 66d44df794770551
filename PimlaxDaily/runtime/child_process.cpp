#include "runtime/child_process.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/child_reaper.h"
#include "runtime/child_runs.h"
#include "unicode/utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a run with a cancel hook asks it.
constexpr int cancelPollMs = 50;
// Without a process descriptor, how often the child's exit is checked.
constexpr int exitPollMs = 10;
// Once the child has exited, how long its output is still read: what it
// wrote is already in the pipe; only a process it left behind holding the
// pipe writes on, and that one's output is not the child's result.
constexpr std::chrono::milliseconds drainGrace{200};

std::string timeoutText(double seconds) {
  char digits[32];
  const auto whole = static_cast<long long>(std::clamp(seconds, -1e15, 1e15));
  const auto end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
  return "no reply within " + std::string(digits, end) +
         " s (asked the reader to stop; its exit is not confirmed)";
}

std::string overflowText() {
  return "output longer than " + std::to_string(largestChildOutput / (1024 * 1024)) +
         " MiB (asked the reader to stop; its exit is not confirmed)";
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

std::int32_t exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace

namespace {

// The argument and environment arrays exec takes, made before the start: the
// child of a fork allocates nothing.
struct ExecArrays {
  std::vector<std::string> entries;
  std::vector<char*> args;
  std::vector<char*> envp;

  ExecArrays(const std::vector<std::string>& argv, const Environment& env) {
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Closes every descriptor from 3 up but `a` and `b` (both above 2).
// Async-signal-safe.
void closeAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  if (a > 3) syscall(SYS_close_range, 3u, unsigned(a - 1), 0u);
  if (b > a + 1) syscall(SYS_close_range, unsigned(a + 1), unsigned(b - 1), 0u);
  syscall(SYS_close_range, unsigned(b + 1), ~0u, 0u);
}

}  // namespace

int spawnChild(pid_t& pid, const std::vector<std::string>& argv, const Environment& env,
               const ChildSetup& setup) {
  if (argv.empty()) return EINVAL;
  ExecArrays exec(argv, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.nullInput) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (setup.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, setup.outputFd, STDERR_FILENO);
  }
  // Nothing else of this process's open files reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.ownSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (setup.ownGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  const int err =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, exec.args.data(), exec.envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

int spawnChildFile(pid_t& pid, int program, const std::vector<std::string>& argv, const Environment& env,
                   const ChildSetup& setup) {
  if (argv.empty()) return EINVAL;
  if (program <= STDERR_FILENO || setup.outputFd == program) return EBADF;
  ExecArrays exec(argv, env);
  // A failed start in the child comes back as its errno on a pipe that the
  // exec closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  if (report[1] <= STDERR_FILENO) {
    close(report[0]);
    close(report[1]);
    return EBADF;
  }
  pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int back = report[1];
    const auto fail = [back](int error) {
      (void)!write(back, &error, sizeof error);
      _exit(127);
    };
    if (setup.ownSession) {
      if (setsid() < 0) fail(errno);
    } else if (setup.ownGroup) {
      if (setpgid(0, 0) != 0) fail(errno);
    }
    if (setup.nullInput) {
      const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null < 0 || dup2(null, STDIN_FILENO) < 0) fail(errno);
    }
    if (setup.outputFd >= 0 &&
        (dup2(setup.outputFd, STDOUT_FILENO) < 0 || dup2(setup.outputFd, STDERR_FILENO) < 0))
      fail(errno);
    closeAllBut(program, back);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    fexecve(program, exec.args.data(), exec.envp.data());
    fail(errno);
  }
  const int forkError = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return forkError;
  }
  int childError = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got != ssize_t(sizeof childError)) return 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return childError;
}

CommandResult runChild(const std::vector<std::string>& argv, const Environment& env,
                       const RunLimits& limits) {
  int spawnError = 0;
  CommandResult result = runChildBytes(argv, env, limits, spawnError);
  result.output = unicode::decodeUtf8Lossy(result.output);
  return result;
}

namespace {

CommandResult runChildWaiting(const std::vector<std::string>& argv, const Environment& env,
                              const RunLimits& limits, int& spawnError, bool& handedOver);

}  // namespace

CommandResult runChildBytes(const std::vector<std::string>& argv, const Environment& env,
                            const RunLimits& limits, int& spawnError) {
  bool handedOver = false;
  CommandResult result = runChildWaiting(argv, env, limits, spawnError, handedOver);
  // A child handed to the reaper tells of its end from there.
  if (!handedOver && limits.ended) limits.ended();
  return result;
}

namespace {

CommandResult runChildWaiting(const std::vector<std::string>& argv, const Environment& env,
                              const RunLimits& limits, int& spawnError, bool& handedOver) {
  spawnError = 0;
  // No deadline can be taken from it, nor a text written of it.
  if (limits.timeout && !std::isfinite(*limits.timeout))
    return {-1, "the time-out is not a finite number of seconds"};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  const int readFd = fds[0];

  // The deadline is taken before the start: starting counts against it.
  std::optional<Clock::time_point> deadline;
  if (limits.timeout) {
    const double bounded = std::clamp(*limits.timeout, 0.0, 1e9);
    deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
  }

  pid_t pid = -1;
  const int err = spawnChild(pid, argv, env, {fds[1], limits.nullInput, limits.ownGroup});
  close(fds[1]);
  if (err != 0) {
    spawnError = err;
    close(readFd);
    return {-1, (argv.empty() ? std::string() : argv[0]) + ": " + std::strerror(err)};
  }
  const int pidFd = openPidFd(pid);
  std::string commandLine;
  for (const auto& word : argv) commandLine += (commandLine.empty() ? "" : " ") + word;
  if (commandLine.size() > 200) commandLine.resize(200);
  noteRun(pid, limits.ownGroup, std::move(commandLine));

  std::string bytes;
  char buffer[16384];
  bool ended = false;  // the pipe reached its end
  bool exited = false;
  int status = 0;
  auto abandon = [&](std::string why) -> CommandResult {
    // Asked to stop, not waited for; the waiter keeps the pipe drained and
    // reaps the child whenever it goes. A group outlives its leader, so it
    // is asked even when the leader has gone.
    if (limits.ownGroup)
      kill(-pid, SIGTERM);
    else if (!exited)
      kill(pid, SIGTERM);
    if (!exited) handedOver = true;
    reapDetached(exited ? -1 : pid, ended ? -1 : readFd, pidFd, exited ? nullptr : limits.ended);
    if (ended) close(readFd);
    return {-1, std::move(why)};
  };

  const auto atMost = [](int wait_ms, long long bound) {
    return static_cast<int>(wait_ms < 0 ? bound : std::min<long long>(wait_ms, bound));
  };
  Clock::time_point drainEnd;  // set when the child exits
  while (!(ended && exited)) {
    int wait_ms = -1;
    if (exited) {
      // The child's result is settled; only the grace is left to read in.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(drainEnd - Clock::now()).count();
      if (left <= 0) break;
      wait_ms = atMost(wait_ms, left);
    } else {
      if (limits.cancelled && limits.cancelled()) return abandon("cancelled");
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return abandon(timeoutText(*limits.timeout));
        wait_ms = atMost(wait_ms, std::min<long long>(left, 1 << 30));
      }
      if (limits.cancelled) wait_ms = atMost(wait_ms, cancelPollMs);
      // Without a process descriptor the exit is only seen by asking.
      if (pidFd < 0) wait_ms = atMost(wait_ms, exitPollMs);
    }

    pollfd watched[2];
    nfds_t count = 0;
    if (!ended) watched[count++] = {readFd, POLLIN, 0};
    if (!exited && pidFd >= 0) watched[count++] = {pidFd, POLLIN, 0};
    if (poll(count ? watched : nullptr, count, wait_ms) < 0 && errno != EINTR) {
      return abandon(std::strerror(errno));
    }
    if (!ended && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(readFd, buffer, sizeof buffer);
      if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ended = true;
      if (bytes.size() > largestChildOutput) return abandon(overflowText());
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      forgetRun(pid);
      drainEnd = Clock::now() + drainGrace;
    }
  }
  close(readFd);
  if (pidFd >= 0) close(pidFd);
  return {exitCode(status), std::move(bytes)};
}

}  // namespace
