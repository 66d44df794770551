/*
 * Runs a child process with its output streams on pipes and returns what it wrote together with
 * its wait status, or an error once the deadline or the byte budget is crossed. A Command is
 * resolved into a program path, arguments and environment, spawn starts it, and pump then drains
 * both pipes until they end and the child is reaped. capture_until ties these steps together and
 * is the one that kills the child on failure, so pump only has to return its error.
 * host_text_until adds a shorter limit, an exit status check and a UTF-8 check.
 */
#include "platform/reads.h"

#include "base/text.h"
#include "platform/socket_io.h"
#include "platform/timing.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace reads {
namespace {

using socket_io::Fd;

constexpr std::size_t read_chunk = 8192;
constexpr const char* deadline_text = "read adapter deadline exceeded";

result::Failure<Error> failure(ErrorKind kind, std::string message) {
  return {Error{kind, std::move(message)}};
}

// Takes the number as an argument because the posix_spawn family returns its error instead of
// setting errno.
result::Failure<Error> system_error(int error_number) {
  return failure(ErrorKind::other, text::os_error_text(error_number));
}

result::Failure<Error> timed_out() { return failure(ErrorKind::timed_out, deadline_text); }

// The "=" right after the key ends the match, so looking up PATH passes over "PATHEXT=x". An entry
// "PATH=" gives an empty string, which is not the same as nullopt.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& entry : env)
    if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=')
      return entry.substr(key.size() + 1);
  return std::nullopt;
}

// The regular-file test is needed because a directory can pass the X_OK test too.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Kills the child's process group and reaps the child; errors are of no use
// to anyone at this point.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // The negative pid above names the group that the child leads, so this works only for a child
  // started with new_group. The wait is repeated when a signal interrupts it, or the child would
  // stay a zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

enum class ReadState { data, idle, ended };

// One non-blocking read of at most 8192 bytes, charged to the shared budget.
std::optional<result::Failure<Error>> read_pass(int fd, std::string& into, std::size_t& used,
                                                ReadState& state) {
  char buffer[read_chunk];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    const auto count = static_cast<std::size_t>(n);
    // used never exceeds output_limit, so the subtraction cannot wrap. With 8 bytes left a chunk
    // of 8 passes and one of 9 fails.
    if (count > output_limit - used) return failure(ErrorKind::other, "read adapter output exceeds limit");
    used += count;
    into.append(buffer, count);
    state = ReadState::data;
    return std::nullopt;
  }
  if (n == 0) {
    state = ReadState::ended;
    return std::nullopt;
  }
  // Not an error: pump polls and tries again, so an interrupted read needs no loop here.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    state = ReadState::idle;
    return std::nullopt;
  }
  return system_error(errno);
}

// With 400 ms left this gives 50, with 20 ms left 20, and with less than one or none left 1. The
// upper bound sets how soon pump looks again for the exit of a child whose streams have ended.
int poll_millis(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 50));
}

// The capture loop proper, from the first read to the collected status.
Result<Output> pump(pid_t pid, int out_fd, int err_fd, Deadline deadline) {
  Output output;
  std::size_t used = 0;
  bool out_open = true;
  bool err_open = true;
  for (;;) {
    ReadState state = ReadState::idle;
    // One chunk per stream and turn, so a busy stream can keep neither the other from being
    // drained nor the deadline from being checked.
    if (out_open) {
      if (auto error = read_pass(out_fd, output.out, used, state)) return *error;
      if (state == ReadState::ended) out_open = false;
    }
    if (err_open) {
      if (auto error = read_pass(err_fd, output.err, used, state)) return *error;
      if (state == ReadState::ended) err_open = false;
    }
    // The status is collected only after both streams have ended, so the output is complete by
    // then. WNOHANG is needed because a child can close its streams and go on running, and a
    // blocking wait would outlast the deadline.
    if (!out_open && !err_open) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done < 0 && errno != EINTR) return system_error(errno);
      if (done == pid) {
        output.status = status;
        return output;
      }
    }
    // Ended streams are left out, since poll would report their hangup at once and the loop would
    // spin. With both ended, count is 0 and poll is just a short sleep before the next waitpid.
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = pollfd{out_fd, POLLIN, 0};
    if (err_open) fds[count++] = pollfd{err_fd, POLLIN, 0};
    if (::poll(fds, count, poll_millis(deadline)) < 0 && errno != EINTR) return system_error(errno);
    if (Clock::now() >= deadline) return timed_out();
  }
}

}  // namespace

Command& Command::arg(std::string value) {
  args.push_back(std::move(value));
  return *this;
}

Command& Command::env(std::string key, std::string value) {
  env_changes.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_changes.emplace_back(std::move(key), std::nullopt);
  return *this;
}

// Drops the changes recorded so far as well; env calls made afterwards still apply to the empty
// environment.
Command& Command::env_clear() {
  clear_env = true;
  env_changes.clear();
  return *this;
}

Command& Command::current_dir(std::string dir) {
  cwd = std::move(dir);
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> env;
  if (!clear_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : env_changes) {
    // Named, not a structured binding: clang 14 (the fuzz build) cannot
    // capture those in a lambda.
    const std::string& key = change.first;
    // Entries of that name go before the new one is added, so a changed key appears at most once
    // and the last change to it wins.
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=';
    });
    if (change.second) env.push_back(key + "=" + *change.second);
  }
  return env;
}

std::optional<std::string> Command::resolved_program() const {
  if (program.empty()) return std::nullopt;
  // A path with a "/" is not tested here; if it cannot be run, posix_spawn reports that.
  if (program.find('/') != std::string::npos) return program;
  // The child's PATH decides, as the caller set it up; the service's own
  // PATH only when the child has none.
  auto path = env_value(environment(), "PATH");
  if (!path) {
    const char* own = ::getenv("PATH");
    path = own ? std::string(own) : std::string("/usr/bin:/bin");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path->find(':', start);
    std::string dir = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry, as in "/bin::/usr/bin" or after a trailing colon, means the current
    // directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (executable_file(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

Result<int> spawn(const Command& command, const Stdio& stdio, bool new_group) {
  const auto program = command.resolved_program();
  if (!program) return system_error(ENOENT);

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  // argv and envp hold pointers into args and env, so neither vector may change before posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = command.environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) return system_error(rc);
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return system_error(rc);
  }
  // rc keeps the first error and the later steps are skipped once it is set, so attr and actions
  // are destroyed in one place below.
  int rc = 0;
  if (stdio.in >= 0)
    rc = posix_spawn_file_actions_adddup2(&actions, stdio.in, 0);
  else
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The descriptors made by dup2 do not carry close-on-exec, so the child keeps 1 and 2 while the
  // O_CLOEXEC originals close at exec.
  if (!rc && stdio.out >= 0) rc = posix_spawn_file_actions_adddup2(&actions, stdio.out, 1);
  if (!rc && stdio.err >= 0) rc = posix_spawn_file_actions_adddup2(&actions, stdio.err, 2);
  if (!rc && command.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  // The child starts with every signal at its default and none blocked,
  // whatever the service ignores or blocks for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (!rc) rc = posix_spawnattr_setflags(&attr, flags);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's own pid its group id, which kill_and_reap relies on.
  if (!rc && new_group) rc = posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  if (!rc) rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc) return system_error(rc);
  return static_cast<int>(pid);
}

Result<Output> capture_until(const Command& command, Deadline deadline) {
  if (Clock::now() >= deadline)
    return failure(ErrorKind::timed_out, "read adapter deadline exceeded before spawn");

  int out_pipe[2];
  int err_pipe[2];
  // Without O_CLOEXEC another child started at the same time could inherit a write end and keep
  // the stream from ending.
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) return system_error(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return system_error(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Only the service's ends are non-blocking; the child writes as usual.
  for (int fd : {out_read.get(), err_read.get()}) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return system_error(errno);
  }

  auto started = spawn(command, Stdio{-1, out_write.get(), err_write.get()}, true);
  if (!started) return result::Failure<Error>{started.error()};
  const pid_t pid = started.value();
  // Our copies of the write ends must go, or the streams never end.
  out_write.reset();
  err_write.reset();

  // Starting the child may have used up the time. pump is then skipped, but the child exists and
  // still has to be killed below.
  auto result = Clock::now() >= deadline ? Result<Output>(timed_out())
                                         : pump(pid, out_read.get(), err_read.get(), deadline);
  // After a success pump has already reaped the child, so its pid may have been reused and must
  // not be signalled.
  if (!result) kill_and_reap(pid);
  return result;
}

Result<Output> output(const Command& command) {
  return capture_until(command, Clock::now() + std::chrono::seconds(20));
}

Result<std::string> host_text_until(const Command& command, Deadline deadline) {
  const Deadline capped = std::min(deadline, timing::after(timing::Limit::host_tool));
  auto captured = capture_until(command, capped);
  if (!captured) return result::Failure<Error>{captured.error()};
  const Output& out = captured.value();
  // Death by a signal fails as well, and WEXITSTATUS has a meaning only when WIFEXITED holds.
  if (!WIFEXITED(out.status) || WEXITSTATUS(out.status) != 0)
    return failure(ErrorKind::other, "host observation failed (" + text::exit_status_text(out.status) +
                                         "): " + text::cut_chars(text::lossy_utf8(out.err), 4096));
  // Standard output that is not UTF-8 is refused, whereas the error text above is only repaired
  // for display.
  if (auto checked = text::check_utf8(out.out); !checked) return failure(ErrorKind::other, checked.error());
  return std::move(captured.value().out);
}

}  // namespace reads
