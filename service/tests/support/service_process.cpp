/*
 * Runs the service binary as a child process and captures its output in scratch files rather than
 * pipes, so a child that writes much never waits for a reader. run_service polls for the end and
 * then reads the files, while ServiceProcess leaves the child running and reads its standard error
 * file afresh on every query. Both start the child through spawn, which builds the environment
 * from an empty list. Once reaped_ is set, the pid is neither waited for nor signalled again. The
 * TCP helpers use loopback only.
 */
#include "support/service_process.h"

#include "support/files.h"
#include "support/unix_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {
namespace {

// mkstemp creates the file and replaces the X's in place, so the string then holds the real name.
// The caller removes the file.
std::filesystem::path scratch_file(const char* tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string("zsvc-") + tag + "-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

// Forks and execs the service; the child's stdin reads `stdin_fd`.
pid_t spawn(const std::vector<std::string>& args, const Env& env, int stdin_fd,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  std::vector<std::string> env_strings;
  if (!env.count("PATH")) env_strings.push_back("PATH=/usr/bin:/bin");
  // A sanitizer build's settings (where reports go, whether they halt) hold
  // for the service under test as for the test itself.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value && !env.count(name)) env_strings.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{ZUNOR_SERVICE_BIN};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // These arrays point into the string vectors above, which must be complete by now: a later
  // push_back could move the strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // All allocation happens before the fork, so the child makes only async-signal-safe calls until
  // execve.
  pid_t pid = ::fork();
  if (pid == 0) {
    // There is no O_CREAT, so both files must exist already; scratch_file has created them.
    int o = ::open(out.c_str(), O_WRONLY | O_TRUNC);
    int e = ::open(err.c_str(), O_WRONLY | O_TRUNC);
    // dup2 clears close-on-exec on the copy, so standard input survives execve although the
    // original descriptor was opened with O_CLOEXEC.
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

RunResult run_service(const std::vector<std::string>& args, const Env& env, std::string_view input,
                      std::chrono::seconds deadline) {
  auto in = scratch_file("in"), out = scratch_file("out"), err = scratch_file("err");
  std::ofstream(in, std::ios::binary) << input;
  int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  pid_t pid = spawn(args, env, in_fd, out, err);
  ::close(in_fd);

  RunResult result;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child that exits with 3 gives exit_code 3 and signal 0; one killed at the deadline gives
  // signal SIGKILL and leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = slurp(out);
  result.err = slurp(err);
  for (const auto& f : {in, out, err}) std::filesystem::remove(f);
  return result;
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args, const Env& env) {
  err_file_ = scratch_file("daemon-err");
  auto out = scratch_file("daemon-out");
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(args, env, null_fd, out, err_file_);
  ::close(null_fd);
  std::filesystem::remove(out);
}

ServiceProcess::~ServiceProcess() {
  // Does nothing when the process has already been reaped; otherwise the pid must be collected
  // here, or a zombie would stay.
  kill(SIGKILL);
  std::error_code ec;
  std::filesystem::remove(err_file_, ec);
}

// Also reaps a child that has ended. The flag matters because the system may give a collected pid
// to another process.
bool ServiceProcess::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Blocks without a time limit until the child has ended, so `sig` must be one that ends it.
void ServiceProcess::kill(int sig) {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

bool ServiceProcess::wait_for_socket(const std::filesystem::path& socket, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return false;
    // "pimlax-service on" is printed after the bind, before start-up ends.
    // The listener queues connections from the bind on, so only a reply
    // shows that start-up is done (baseline record written) and the accept
    // loop runs: an empty frame is refused without touching the daemon.
    if (err().find("pimlax-service on ") != std::string::npos) {
      // A failed connection returns "<no connection>", which does not start with "{", so the loop
      // simply tries again.
      const std::string reply = exchange(socket, "\n");
      if (reply.starts_with("{") && reply.ends_with("\n")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ServiceProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (err().find(text) != std::string::npos) return true;
    // Looks once more, because the process may have written the text between the read above and
    // its end.
    if (!running()) return err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ServiceProcess::err() const { return slurp(err_file_); }

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  // The kernel picks the port during bind and getsockname reads it back; -1 stays if either call
  // fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

int connect_tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string http_exchange(int port, std::string_view bytes) {
  const int fd = connect_tcp(port);
  if (fd < 0) return "connect failed";
  // Limits each recv, not the whole response. A peer that falls silent for 30 seconds ends the
  // loop, and what has arrived is returned. The sending side stays open, so the request itself
  // must lead the peer to close.
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test;
    // any response already sent is still read below.
    const ssize_t put = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  std::string response;
  char chunk[4096];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, got);
  ::close(fd);
  return response;
}

}  // namespace support
