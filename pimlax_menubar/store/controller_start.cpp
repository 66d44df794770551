/*
 * Gets a controller process to answer on its socket, starting it when it is silent. makeReady
 * probes with a status call, hashes the binary through an open descriptor, starts it from that
 * same descriptor and then polls until an answer, the deadline, a stop request or the child's
 * exit. Time, calls, pauses and the start go through StoreEnv, while the file and the child are
 * handled with POSIX calls directly. An empty result means success; a CommandResult tells why the
 * step ends.
 */
#include "store/controller_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace store {

namespace controller {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

bool answers(const StoreEnv& env, const DaemonClient& client, double deadline, const std::stop_token& stop) {
  return env
      .call(client, "status", nlohmann::json::object(), deadline, [stop] { return stop.stop_requested(); })
      .ok();
}

// A child still running when makeReady returns must be waited for some day, or it stays a zombie
// after it exits. The detached thread holds just the pid, so it may outlast the store; a wait
// broken by a signal is begun again.
void reapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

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
    // High four bits first: the byte 0xA7 gives 'a' (10) and then '7', so a 32-byte SHA-256 digest
    // becomes 64 characters.
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

std::optional<CommandResult> makeReady(const StoreEnv& env, const NativeRuntimeTarget& target,
                                       const DaemonClient& client, double deadline,
                                       const Environment& environment, const std::stop_token& stop) {
  if (answers(env, client, deadline, stop)) return std::nullopt;
  // A store going away starts nothing.
  if (env.now() >= deadline || stop.stop_requested()) return CommandResult{3, notReady};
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
  if (env.now() >= deadline) return CommandResult{3, notReady};
  pid_t pid = -1;
  const int failed =
      env.startDetached(pid, fd,
                        {target.controller_binary, "serve", "--home", target.controller_home, "--registry-id",
                         target.registry_id, "--socket", target.controller_socket},
                        environment);
  if (failed != 0) return CommandResult{-1, errnoText(failed)};
  bool exited = false;
  std::optional<CommandResult> outcome = CommandResult{3, notReady};
  while (env.now() < deadline && !stop.stop_requested()) {
    bool answered = answers(env, client, deadline, stop);
    if (env.now() >= deadline) break;
    if (answered) {
      outcome.reset();
      break;
    }
    int status = 0;
    // Zero means the child still runs. When its pid comes back it has exited and is reaped, so
    // reapLater must not wait on a number the system may reuse.
    if (waitpid(pid, &status, WNOHANG) != 0) {
      exited = true;
      break;
    }
    double remaining = deadline - env.now();
    env.pause(std::min(remaining, 0.1), stop);
  }
  if (!exited) reapLater(pid);
  return outcome;
}

}  // namespace controller

}  // namespace store
