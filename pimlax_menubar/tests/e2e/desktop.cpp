#include "desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace e2e {

namespace {

// The program's path: as given when it holds a slash, else the first match on `path`.
std::string resolved(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) return program;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path.find(':', from);
    const std::string folder =
        path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    const std::string candidate = folder + "/" + program;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return program;
    from = colon + 1;
  }
}

// Forks and execs `argv` with exactly `environment`; standard output to `out` (a descriptor, or
// /dev/null when negative), standard error to `err`. `keep` stays open in the child. Everything the
// child needs is made before the fork: the test process has threads.
pid_t spawnWith(const std::vector<std::string>& argv, const Environment& environment, int out, int err,
                int keep = -1) {
  Environment full = environment;
  if (!full.contains("PATH")) full["PATH"] = "/usr/bin:/bin";
  std::vector<std::string> entries;
  for (const auto& [name, value] : full) entries.push_back(name + "=" + value);
  std::vector<std::string> words = argv;
  words[0] = resolved(words[0], full["PATH"]);
  std::vector<char*> args;
  std::vector<char*> envp;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: a process group of its own, so that its end takes its children along.
  setpgid(0, 0);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(err >= 0 ? err : null, 2);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep) close(fd);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

}  // namespace

Ran run(const std::vector<std::string>& argv, const Environment& environment,
        std::chrono::milliseconds limit) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawnWith(argv, environment, pipeFds[1], -1);
  close(pipeFds[1]);
  Ran ran;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd one{pipeFds[0], POLLIN, 0};
    if (poll(&one, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    ran.out.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    if (!within(std::chrono::milliseconds(500), [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return ran;
    }
  }
  if (WIFEXITED(status)) ran.code = WEXITSTATUS(status);
  return ran;
}

Process::Process(const std::vector<std::string>& argv, const Environment& environment,
                 const std::filesystem::path& output, int keep) {
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = spawnWith(argv, environment, out, out, keep);
  if (out >= 0) close(out);
}

Process::~Process() { end(); }

bool Process::running() {
  if (status_) return false;
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_ && pid_ > 0;
}

int Process::wait(std::chrono::milliseconds limit) {
  if (!within(limit, [this] { return !running(); })) return -1;
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

void Process::signal(int number) {
  if (running()) kill(pid_, number);
}

void Process::end(std::chrono::milliseconds grace) {
  if (!running()) return;
  kill(-pid_, SIGTERM);
  if (wait(grace) == -1 && running()) {
    kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

XServer::XServer(const std::filesystem::path& log) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  // -displayfd: the server takes the first free number and writes it to the pipe once it listens.
  server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                                           "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                  Environment{}, log, pipeFds[1]);
  close(pipeFds[1]);
  std::string number;
  pollfd one{pipeFds[0], POLLIN, 0};
  char c = 0;
  while (poll(&one, 1, 10000) > 0 && read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipeFds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Ran Keyboard::xdotool(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, {{"DISPLAY", display_}});
}

bool Keyboard::press(const std::vector<std::string>& keys) const {
  // A short delay between keys, as a person's: the menus open before the next key arrives.
  std::vector<std::string> arguments{"key", "--delay", "60"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  return xdotool(arguments).code == 0;
}

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

std::vector<std::string> Keyboard::windows(pid_t pid) const {
  return lines(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}).out);
}

std::vector<std::string> Keyboard::windows(pid_t pid, const std::string& name) const {
  // Matched here on the UTF-8 name, not by xdotool's own search: that reads WM_NAME, which Qt types
  // as Latin-1 while it holds UTF-8 bytes, so a title beyond ASCII never matched.
  const std::regex pattern(name);
  std::vector<std::string> found = windows(pid);
  std::erase_if(found, [&](const std::string& window) {
    const auto named = lines(xdotool({"getwindowname", window}).out);
    return named.empty() || !std::regex_search(named.front(), pattern);
  });
  return found;
}

bool Keyboard::focus(const std::string& window) const { return xdotool({"windowfocus", window}).code == 0; }

std::string Keyboard::focused() const {
  const auto found = lines(xdotool({"getwindowfocus", "-f"}).out);
  return found.empty() ? std::string() : found.front();
}

std::string Keyboard::root() const {
  const auto found = lines(xdotool({"search", "--maxdepth", "0", "--name", ""}).out);
  return found.empty() ? std::string() : found.front();
}

std::vector<std::string> Keyboard::stacking() const {
  // The root's children as the server lists them, which is their stacking order, lowest first.
  return lines(xdotool({"search", "--maxdepth", "1", "--onlyvisible", "--name", ""}).out);
}

}  // namespace e2e
