#include "platform/intake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace intake {

using descriptor::Fd;

// A connection whose reply is being written; named outside the file-local
// namespace because the outbox, which the header names, holds them.
struct Writing {
  Fd connection;
  std::string bytes;
  std::size_t sent = 0;
  timing::Deadline deadline;
  bool ended = false;         // its sending side is shut
  std::size_t discarded = 0;  // bytes read and dropped after the reply
};

namespace {

// A connection still sending its request.
struct Pending {
  Fd connection;
  std::string bytes;
  timing::Deadline deadline;
  bool headed = false;  // its header is whole and well formed
};

// What is read and dropped, at most, of a request still arriving after its
// reply (a refusal of a request too large comes before its end): closing with
// bytes unread would reset the connection, and the client would lose the
// reply.
constexpr std::size_t kDiscardedAtMost = 64u << 20;

// Accepts taken in one turn of the loop before the waiting ones are read
// again: a request sent right after its connect is read before a burst of
// newcomers can push its connection out.
constexpr int kAcceptsPerTurn = 16;

}  // namespace

// Replies handed over by any thread, for the loop to take; a byte on the
// pipe wakes the loop when one arrives from another thread. A reply the loop's
// own thread hands over (an inline answer) needs no wake-up: the loop takes
// replies before it waits again. The pipe is read only when a byte was
// written, so an inline answer costs no system call of its own.
class Outbox {
 public:
  Outbox() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_.reset(ends[0]);
      wake_write_.reset(ends[1]);
    }
  }

  // The thread that takes the replies; posts from it write no wake-up byte.
  void taken_on(std::thread::id loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
  }

  void post(Writing item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    if (std::this_thread::get_id() == loop_ || woken_) return;
    const char byte = 0;
    // A full pipe already wakes the loop.
    if (wake_write_) (void)!::write(wake_write_.get(), &byte, 1);
    woken_ = true;
  }

  // Everything posted so far, the wake-up bytes with it.
  void take(std::vector<Writing>& into) {
    std::lock_guard lock(mutex_);
    char buffer[256];
    if (woken_ && wake_read_)
      while (::read(wake_read_.get(), buffer, sizeof buffer) > 0) {
      }
    woken_ = false;
    for (auto& item : items_) into.push_back(std::move(item));
    items_.clear();
  }

  int wake() const { return wake_read_.get(); }

 private:
  std::mutex mutex_;
  std::vector<Writing> items_;
  std::thread::id loop_;
  bool woken_ = false;  // a byte is on the pipe
  Fd wake_read_, wake_write_;
};

Reply::Reply(std::shared_ptr<Outbox> outbox, Fd connection, timing::Limit limit)
    : outbox_(std::move(outbox)), connection_(std::move(connection)), limit_(limit) {}

void Reply::send(std::string bytes) {
  if (!outbox_ || !connection_) return;
  outbox_->post({std::move(connection_), std::move(bytes), 0, timing::after(limit_)});
  outbox_.reset();
}

namespace {

// How long the wait may last: until the earliest deadline (at least 1 ms
// while any time remains, 0 once one has passed), without end when nothing
// waits on one.
int wait_ms(const std::deque<Pending>& pending, const std::vector<Writing>& writing,
            std::optional<timing::Deadline> tick) {
  std::optional<timing::Deadline> earliest = tick;
  const auto consider = [&](timing::Deadline deadline) {
    if (!earliest || deadline < *earliest) earliest = deadline;
  };
  for (const auto& entry : pending) consider(entry.deadline);
  for (const auto& entry : writing) consider(entry.deadline);
  if (!earliest) return -1;
  const auto left = *earliest - timing::now();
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
      if (verdict == Verdict::headed) {
        entry.headed = true;
        continue;
      }
      if (verdict != Verdict::more) return verdict;
      continue;
    }
    if (got == 0) return listener.judge(entry.bytes, true);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Verdict::more;
    return Verdict::drop;
  }
}

// Writes what the client takes now, then ends the connection's sending
// side and reads and drops what the client still sends until it closes its
// own; true once the connection is done with (the client closed, a write or
// read failed, or too much was dropped).
bool flush(Writing& entry, std::vector<char>& buffer) {
  while (entry.sent < entry.bytes.size()) {
    const ssize_t put = ::send(entry.connection.get(), entry.bytes.data() + entry.sent,
                               entry.bytes.size() - entry.sent, MSG_NOSIGNAL);
    if (put > 0) {
      entry.sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    return !(put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  if (!entry.ended) {
    entry.ended = true;
    if (::shutdown(entry.connection.get(), SHUT_WR) != 0) return true;
  }
  for (;;) {
    const ssize_t got = ::recv(entry.connection.get(), buffer.data(), buffer.size(), 0);
    if (got > 0) {
      entry.discarded += static_cast<std::size_t>(got);
      if (entry.discarded > kDiscardedAtMost) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// What a connection being answered waits for: room to write, or once the
// reply is all written, the client's bytes or its close.
short awaited(const Writing& entry) { return entry.sent < entry.bytes.size() ? POLLOUT : POLLIN; }

// Makes room for one more waiting connection: gives up the one that has
// sent the least (the oldest among equals) of those whose header is not yet
// whole. False when every waiting one has its header whole.
bool make_room(std::deque<Pending>& pending) {
  auto least = pending.end();
  for (auto it = pending.begin(); it != pending.end(); ++it)
    if (!it->headed && (least == pending.end() || it->bytes.size() < least->bytes.size())) least = it;
  if (least == pending.end()) return false;
  pending.erase(least);
  return true;
}

class Loop {
 public:
  explicit Loop(const Listener& listener)
      : listener_(listener),
        outbox_(std::make_shared<Outbox>()),
        buffer_(std::max<std::size_t>(listener.chunk, 1)) {}

  void run(std::stop_token stop, int wake) {
    outbox_->taken_on(std::this_thread::get_id());
    std::vector<pollfd> fds;
    std::optional<timing::Deadline> next_tick;
    if (listener_.tick) next_tick = timing::after(listener_.tick_every);
    while (!stop.stop_requested()) {
      if (next_tick && *next_tick <= timing::now()) {
        listening_ = listener_.tick();
        if (listening_ < 0) return;
        next_tick = timing::after(listener_.tick_every);
      }
      take_replies();
      fds.clear();
      fds.push_back({listening_, POLLIN, 0});
      fds.push_back({wake, POLLIN, 0});  // a negative descriptor is skipped
      fds.push_back({outbox_->wake(), POLLIN, 0});
      for (const auto& entry : pending_) fds.push_back({entry.connection.get(), POLLIN, 0});
      for (const auto& entry : writing_) fds.push_back({entry.connection.get(), awaited(entry), 0});
      const int ready = ::poll(fds.data(), fds.size(), wait_ms(pending_, writing_, next_tick));
      if (ready < 0 && errno != EINTR) continue;
      if (stop.stop_requested()) break;
      const auto now = timing::now();

      // Write what the clients take; close those done with, and those whose
      // time has passed before they took their reply.
      const std::size_t first_writer = 3 + pending_.size();
      std::vector<Writing> still_writing;
      for (std::size_t i = 0; i < writing_.size(); ++i) {
        Writing& entry = writing_[i];
        const bool done = ready > 0 && fds[first_writer + i].revents != 0 && flush(entry, buffer_);
        if (!done && entry.deadline > now) still_writing.push_back(std::move(entry));
      }
      writing_ = std::move(still_writing);
      // Connections already answered and kept only for their client's close
      // are at most `held`; past that the oldest close now.
      std::size_t answered = 0;
      for (const auto& entry : writing_) answered += entry.ended ? 1 : 0;
      for (auto it = writing_.begin(); answered > listener_.held && it != writing_.end();) {
        if (!it->ended) {
          ++it;
          continue;
        }
        it = writing_.erase(it);
        --answered;
      }

      // Read every connection that has something, and give up those whose
      // time has passed without a whole request. A request that arrived
      // whole while the loop was busy with another is still served.
      std::vector<Pending> whole;
      std::deque<Pending> waiting;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        Pending& entry = pending_[i];
        Verdict verdict = Verdict::more;
        if (ready > 0 && fds[3 + i].revents != 0) verdict = drain(listener_, entry, buffer_);
        if (verdict == Verdict::ready)
          whole.push_back(std::move(entry));
        else if (verdict == Verdict::more && entry.deadline > now)
          waiting.push_back(std::move(entry));
      }
      pending_ = std::move(waiting);  // the rest close here, without a reply

      if (ready > 0 && (fds[0].revents & POLLIN))
        for (int i = 0; i < kAcceptsPerTurn && accept_one(whole); ++i) {
        }
      for (auto& entry : whole)
        listener_.handle(std::move(entry.bytes),
                         Reply(outbox_, std::move(entry.connection), listener_.reply_limit));
    }
  }

 private:
  // Replies handed over since the last turn, each tried at once.
  void take_replies() {
    const std::size_t before = writing_.size();
    outbox_->take(writing_);
    for (std::size_t i = before; i < writing_.size();) {
      if (flush(writing_[i], buffer_)) {
        writing_.erase(writing_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  // Takes one connection if one is there (false when none is); a request
  // already whole on it joins `whole`.
  bool accept_one(std::vector<Pending>& whole) {
    Fd connection(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      // Out of descriptors or memory: pause rather than spin on a listener
      // that stays ready. A connection gone before it was taken is no error.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return errno == ECONNABORTED || errno == EINTR;
    }
    if (auto refusal = listener_.accepted(connection.get())) {
      Reply(outbox_, std::move(connection), listener_.reply_limit).send(std::move(*refusal));
      return true;
    }
    Pending entry{std::move(connection), {}, timing::after(listener_.limit)};
    const Verdict verdict = drain(listener_, entry, buffer_);
    if (verdict == Verdict::ready) {
      whole.push_back(std::move(entry));
      return true;
    }
    if (verdict == Verdict::drop) return true;
    // When every waiting one has its header whole, the newcomer is the one
    // closed here, without a reply.
    if (pending_.size() >= listener_.held && !make_room(pending_)) return true;
    pending_.push_back(std::move(entry));
    return true;
  }

  const Listener& listener_;
  int listening_ = listener_.fd;
  std::shared_ptr<Outbox> outbox_;
  std::vector<char> buffer_;
  std::deque<Pending> pending_;  // oldest first
  std::vector<Writing> writing_;
};

}  // namespace

void run(const Listener& listener, std::stop_token stop, int wake) {
  // The accept must not wait: a connection that poll saw may be gone by then.
  const int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK);
  Loop(listener).run(stop, wake);
}

}  // namespace intake
