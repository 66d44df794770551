/*
 * Does socket input and output against one absolute deadline, on descriptors that never block by
 * themselves. Each operation tries its system call first and polls only when the socket is not
 * ready, then goes back to check the clock, so repeated waits and interruptions cannot stretch the
 * total time. Connecting follows the same plan: start_unix begins it and DeadlineIo::connect waits
 * for the outcome. Failures come back as IoError values that keep timeouts apart from system
 * errors.
 */
#include "platform/socket_io.h"

#include "base/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace socket_io {
namespace {

IoError deadline_error() { return {IoError::Kind::timed_out, ETIMEDOUT, "socket exchange deadline"}; }

// The remaining time in whole milliseconds: at least 1 while any remains, at
// most what poll can take. -1 when the deadline has passed.
int remaining_ms(Deadline deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // With 0.4 ms left the cast gives 0, and poll would return at once, turning the callers' loops
  // into a busy spin.
  if (left < 1) return 1;
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

// Waits until the socket is ready for `events` or the time is up. An
// interrupted wait is repeated; other wait errors are returned.
result::Result<void, IoError> wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    const int ms = remaining_ms(deadline);
    if (ms < 0) return result::Failure<IoError>{deadline_error()};
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    // A poll that timed out with 0 also counts as success here; the caller's loop then finds the
    // deadline passed and reports it.
    if (n >= 0) return {};
    if (errno != EINTR) return result::Failure<IoError>{os_error(errno)};
  }
}

}  // namespace

IoError os_error(int code) { return {IoError::Kind::os, code, text::os_error_text(code)}; }

IoResult<void> set_nonblocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return result::Failure<IoError>{os_error(errno)};
  return {};
}

IoResult<Fd> start_unix(std::string_view path) {
  // A Unix socket path ends at its first NUL, so one inside the text would name a different socket
  // than the caller asked for.
  if (path.empty() || path.find('\0') != std::string_view::npos)
    return result::Failure<IoError>{{IoError::Kind::invalid_input, EINVAL, "invalid owner socket path"}};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return result::Failure<IoError>{os_error(errno)};
  // EINPROGRESS means the connection is still being made, so a returned descriptor is not yet
  // known to be connected.
  if (bind_or_connect(fd.get(), path, false) == 0 || errno == EINPROGRESS) return fd;
  return result::Failure<IoError>{os_error(errno)};
}

// A result of 0 for a non-zero size means the peer has closed its side. Fewer bytes than asked for
// is normal.
IoResult<std::size_t> read_some(int fd, Deadline deadline, char* buffer, std::size_t size) {
  if (size == 0) return std::size_t{0};
  while (Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return result::Failure<IoError>{os_error(errno)};
    if (auto waited = wait_for(fd, POLLIN, deadline); !waited.ok())
      return result::Failure<IoError>{waited.error()};
  }
  return result::Failure<IoError>{deadline_error()};
}

IoResult<std::size_t> write_some(int fd, Deadline deadline, const char* buffer, std::size_t size) {
  if (size == 0) return std::size_t{0};
  while (Clock::now() < deadline) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
    // process. The send may take only part of the buffer, and the count tells how much.
    const ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0)
      return result::Failure<IoError>{{IoError::Kind::write_zero, 0, "failed to write whole buffer"}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return result::Failure<IoError>{os_error(errno)};
    if (auto waited = wait_for(fd, POLLOUT, deadline); !waited.ok())
      return result::Failure<IoError>{waited.error()};
  }
  return result::Failure<IoError>{deadline_error()};
}

IoResult<DeadlineIo> DeadlineIo::connect(std::string_view path, Deadline deadline) {
  if (Clock::now() >= deadline) return result::Failure<IoError>{deadline_error()};
  auto started = start_unix(path);
  if (!started.ok()) return result::Failure<IoError>{started.error()};
  Fd fd = std::move(*started);
  for (;;) {
    const int ms = remaining_ms(deadline);
    if (ms < 0) return result::Failure<IoError>{deadline_error()};
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result::Failure<IoError>{os_error(errno)};
    // 0 means poll ran out of time, so the loop goes round and remaining_ms reports the deadline.
    if (n > 0) break;
  }
  // A failed connection makes the socket writable too, so readiness proves nothing; SO_ERROR holds
  // the actual outcome, with 0 for success.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
    return result::Failure<IoError>{os_error(errno)};
  if (pending != 0) return result::Failure<IoError>{os_error(pending)};
  return DeadlineIo(std::move(fd), deadline);
}

// When a later write fails, the bytes already written stay sent and the error does not say how
// many, so the caller cannot simply repeat the call.
result::Result<void, IoError> DeadlineIo::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = write(bytes.data(), bytes.size());
    if (!written.ok()) return result::Failure<IoError>{written.error()};
    bytes.remove_prefix(*written);
  }
  return {};
}

}  // namespace socket_io
