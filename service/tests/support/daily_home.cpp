#include "support/daily_home.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace support {

namespace {

struct Ran {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs `argv` (found on PATH) with this process's environment to its end.
Ran run_to_end(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  }
  Ran ran;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0)
      ran.output.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace

std::filesystem::path runtime_dir() { return ZUNOR_RUNTIME_DIR; }

std::filesystem::path make_daily_home(const std::filesystem::path& home,
                                      const std::vector<std::string>& options) {
  // The system's interpreter by its path, as the service's own runs take it: a `python3` found on
  // PATH may be a version manager's shim, a chain of shells that costs ten times the run itself.
  std::vector<std::string> argv{"/usr/bin/python3", "-B", (runtime_dir() / "make-home").string(),
                                home.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const Ran ran = run_to_end(argv);
  if (ran.status != 0) throw std::runtime_error("make-home failed: " + ran.output);
  return home;
}

void write_knobs(const std::filesystem::path& home, const std::string& json) {
  std::ofstream out(home / "standin-knobs.json", std::ios::trunc);
  out << json;
  if (!out.flush()) throw std::runtime_error("cannot write the stand-in knobs");
}

}  // namespace support
