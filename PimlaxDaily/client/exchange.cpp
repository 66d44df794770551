// One framed request and its reply over one connection to the control
// socket: a non-blocking socket waited on with poll against one absolute
// deadline, with hard limits on both frames.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <zunor/unix_address.h>

#include "client/daemon_client.h"

namespace {

using Failure = DaemonClient::Failure;

// Pause between connection attempts while the listener's backlog is full.
constexpr auto backlogRetryPause = std::chrono::milliseconds(10);

std::string errorText(int number) { return std::strerror(number); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// How often a wait that can be stopped looks at its stop check.
constexpr double stopCheckMs = 50.0;

// Waits until the socket is ready for `events`, the deadline passes or the
// caller is stopped.
std::optional<Failure> waitFor(int fd, short events, double deadline, const std::function<bool()>& stopped) {
  for (;;) {
    if (stopped && stopped()) return Failure::makeUnreachable("stopped");
    const double remaining = deadline - DaemonClient::now();
    if (remaining <= 0) return Failure::makeUnreachable("exchange deadline exceeded");
    double ms = std::min(std::ceil(remaining * 1000.0), 2147483647.0);
    if (stopped) ms = std::min(ms, stopCheckMs);
    pollfd watched{fd, events, 0};
    const int n = poll(&watched, 1, static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure::makeUnreachable("poll: " + errorText(errno));
    }
    if (n == 0) continue;  // the next round reports the deadline
    if (watched.revents & POLLNVAL) return Failure::makeUnreachable("invalid socket");
    // Errors and hang-ups are left to the read or write that follows.
    return std::nullopt;
  }
}

}  // namespace

double DaemonClient::now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

DaemonClient::Result<std::string> DaemonClient::exchange(const std::string& frame, double timeout,
                                                         const std::function<bool()>& stopped) const {
  if (frame.size() > largestRequest) return Failure::makeUnreachable("request too large");
  // A timeout that is not a number counts as none left.
  const double deadline = now() + (std::isnan(timeout) ? 0.0 : timeout);

  const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return Failure::makeUnreachable(errorText(errno));
  const int fd = socket.fd();
  // Linux has no per-socket switch for the broken-pipe signal; every write
  // below passes MSG_NOSIGNAL instead, so a vanished service cannot end the
  // application.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Failure::makeUnreachable("nonblocking socket: " + errorText(errno));
  }

  // Reached as the service binds it, so a data folder of any length serves both.
  for (;;) {
    if (unix_address::bind_or_connect(fd, socketPath, false) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // Linux answers a full backlog with EAGAIN rather than "in progress":
      // try again shortly, until the exchange's deadline.
      if (now() >= deadline) return Failure::makeUnreachable("exchange deadline exceeded");
      if (stopped && stopped()) return Failure::makeUnreachable("stopped");
      std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(
          backlogRetryPause, std::chrono::duration<double>(deadline - now())));
      continue;
    }
    if (err == EINPROGRESS) {
      if (auto failed = waitFor(fd, POLLOUT, deadline, stopped)) return *failed;
      int pending = 0;
      socklen_t size = sizeof pending;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
        return Failure::makeUnreachable("connect: " + errorText(errno));
      }
      if (pending != 0) return Failure::makeUnreachable("connect: " + errorText(pending));
      break;
    }
    return Failure::makeUnreachable(socketPath + ": " + errorText(err));
  }

  std::size_t sent = 0;
  while (sent < frame.size()) {
    if (auto failed = waitFor(fd, POLLOUT, deadline, stopped)) return *failed;
    const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Failure::makeUnreachable("write: " + errorText(n == 0 ? EPIPE : errno));
  }

  // From here on the service may have read the request.
  const auto afterSending = [](Failure failure) {
    failure.sent = true;
    return failure;
  };
  std::string reply;
  std::string buffer(readBuffer, '\0');
  while (reply.empty() || reply.back() != '\n') {
    if (auto failed = waitFor(fd, POLLIN, deadline, stopped)) return afterSending(*failed);
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      reply.append(buffer.data(), static_cast<std::size_t>(n));
      // The size test comes before the line-feed test: a reply one byte too
      // long is refused even when it ends in a line feed.
      if (reply.size() > largestReply) return afterSending(Failure::makeUnreachable("reply too large"));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return afterSending(Failure::makeUnreachable("no reply"));
  }
  return reply;
}
