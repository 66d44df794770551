#include "store/controller_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace store {

namespace controller {
namespace {

std::mutex hookMutex;
std::function<void()> afterHash;

std::string errnoText(int error) { return std::strerror(error); }

bool answers(const DaemonClient& client, double deadline, const std::stop_token& stop) {
  return client
      .call("status", nlohmann::json::object(), std::nullopt, std::nullopt, deadline,
            [stop] { return stop.stop_requested(); })
      .ok();
}

// Closes every descriptor from 3 up except the two given (both above 2).
void closeAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  if (a > 3) syscall(SYS_close_range, 3u, unsigned(a - 1), 0u);
  if (b > a + 1) syscall(SYS_close_range, unsigned(a + 1), unsigned(b - 1), 0u);
  syscall(SYS_close_range, unsigned(b + 1), ~0u, 0u);
}

// Starts the open file in a new session with null standard streams and no
// other inherited descriptor. The pid, or -1 with errno set; a start that
// fails in the child (the file cannot be executed) is reported back through a
// close-on-exec pipe and fails the launch as well.
pid_t launch(int fd, const std::vector<std::string>& arguments, const Environment& environment) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int keep = fd;
    int back = report[1];
    auto fail = [back](int error) {
      if (back > 2) (void)!write(back, &error, sizeof error);
      _exit(127);
    };
    if (keep <= 2 || back <= 2) fail(EBADF);
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Close every descriptor but the program's own and the report pipe
    // (which closes itself on a successful exec).
    closeAllBut(keep, back);
    fexecve(keep, argv.data(), envp.data());
    fail(errno);
  }
  int forkError = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = forkError;
    return -1;
  }
  int childError = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == ssize_t(sizeof childError)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = childError;
    return -1;
  }
  return pid;
}

void reapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void setAfterHashHook(std::function<void()> hook) {
  std::lock_guard lock(hookMutex);
  afterHash = std::move(hook);
}

std::optional<std::string> sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<unsigned char, 65536> buffer{};
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

std::optional<CommandResult> makeReady(const NativeRuntimeTarget& target, const DaemonClient& client,
                                       double deadline, const Environment& environment,
                                       const std::stop_token& stop) {
  if (answers(client, deadline, stop)) return std::nullopt;
  // A store going away starts nothing.
  if (DaemonClient::now() >= deadline || stop.stop_requested()) return CommandResult{3, notReady};
  // One descriptor serves the hash and the start, so a file renamed over the
  // path in between is never run unchecked.
  int fd = open(target.controller_binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CommandResult{-1, errnoText(errno)};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  auto digest = sha256Hex(fd);
  if (!digest) return CommandResult{-1, errnoText(errno)};
  if (*digest != target.controller_binary_sha256) return CommandResult{3, identityChanged};
  {
    std::lock_guard lock(hookMutex);
    if (afterHash) afterHash();
  }
  if (DaemonClient::now() >= deadline) return CommandResult{3, notReady};
  pid_t launched = launch(fd,
                          {target.controller_binary, "serve", "--home", target.controller_home,
                           "--registry-id", target.registry_id, "--socket", target.controller_socket},
                          environment);
  if (launched < 0) return CommandResult{-1, errnoText(errno)};
  pid_t pid = launched;
  bool exited = false;
  std::optional<CommandResult> outcome = CommandResult{3, notReady};
  while (DaemonClient::now() < deadline && !stop.stop_requested()) {
    bool answered = answers(client, deadline, stop);
    if (DaemonClient::now() >= deadline) break;
    if (answered) {
      outcome.reset();
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0) {
      exited = true;
      break;
    }
    double remaining = deadline - DaemonClient::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(remaining, 0.1)));
  }
  if (!exited) reapLater(pid);
  return outcome;
}

}  // namespace controller

}  // namespace store
