#include "platform/intake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace intake {
namespace {

using descriptor::Fd;

struct Pending {
  Fd connection;
  std::string bytes;
  timing::Deadline deadline;
};

// How long the wait may last: until the earliest deadline (at least 1 ms
// while any time remains, 0 once one has passed), without end when nothing
// is pending.
int wait_ms(const std::deque<Pending>& pending) {
  if (pending.empty()) return -1;
  const auto earliest = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                          return a.deadline < b.deadline;
                        })->deadline;
  const auto left = earliest - timing::now();
  if (left <= timing::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 1, INT_MAX));
}

// Reads what the connection has sent, without waiting: the verdict on every
// byte so far.
Verdict drain(const Listener& listener, Pending& entry, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t got = ::recv(entry.connection.get(), buffer.data(), buffer.size(), 0);
    if (got > 0) {
      entry.bytes.append(buffer.data(), static_cast<std::size_t>(got));
      const Verdict verdict = listener.judge(entry.bytes, false);
      if (verdict != Verdict::more) return verdict;
      continue;
    }
    if (got == 0) return listener.judge(entry.bytes, true);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Verdict::more;
    return Verdict::drop;
  }
}

void accept_one(const Listener& listener, std::deque<Pending>& pending) {
  Fd connection(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection) {
    // Out of descriptors or memory: pause rather than spin on a listener
    // that stays ready. A connection gone before it was taken is no error.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  if (!listener.accepted(connection)) return;
  if (pending.size() >= listener.held) pending.pop_front();
  pending.push_back({std::move(connection), {}, timing::after(listener.limit)});
}

}  // namespace

void run(const Listener& listener, std::stop_token stop, int wake) {
  // The accept must not wait: a connection that poll saw may be gone by then.
  const int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK);

  std::deque<Pending> pending;  // oldest first
  std::vector<pollfd> fds;
  std::vector<char> buffer(std::max<std::size_t>(listener.chunk, 1));
  while (!stop.stop_requested()) {
    fds.clear();
    fds.push_back({listener.fd, POLLIN, 0});
    fds.push_back({wake, POLLIN, 0});  // a negative descriptor is skipped
    for (const auto& entry : pending) fds.push_back({entry.connection.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), wait_ms(pending));
    if (ready < 0 && errno != EINTR) continue;
    if (stop.stop_requested()) break;

    // Read every connection that has something, and give up those whose
    // time has passed without a whole request. A request that arrived whole
    // while the loop was busy with another is still served.
    std::vector<Pending> whole;
    std::deque<Pending> waiting;
    const auto now = timing::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& entry = pending[i];
      Verdict verdict = Verdict::more;
      if (ready > 0 && fds[i + 2].revents != 0) verdict = drain(listener, entry, buffer);
      if (verdict == Verdict::ready)
        whole.push_back(std::move(entry));
      else if (verdict == Verdict::more && entry.deadline > now)
        waiting.push_back(std::move(entry));
    }
    pending = std::move(waiting);  // the rest close here, without a reply

    if (ready > 0 && (fds[0].revents & POLLIN)) accept_one(listener, pending);
    for (auto& entry : whole) listener.handle(std::move(entry.connection), std::move(entry.bytes));
  }
}

}  // namespace intake
