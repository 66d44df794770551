#pragma once
// The intake of one-request connections on a listening socket: connections
// are accepted at once and their requests read side by side, each within its
// own deadline counted from its accept, so that a client that sends nothing,
// or one byte at a time, holds up no other. Each complete request is handed,
// one at a time and in the order they became whole, to the caller on the
// intake's thread, so the work behind it stays serial.
//
// A reply never makes its handler wait on the client's reading: it goes to
// the connection's own output buffer (that one reply, nothing more), which
// the intake's loop writes as the client takes it, within the connection's
// own reply deadline; a connection past it is closed. After the reply the
// loop reads and drops what the client still sends (a bounded amount) until
// it closes, so that a refusal sent before a request's end reaches it rather
// than a reset.
//
// At most `held` connections wait for their requests. At that bound a
// newcomer takes the place of the one that has sent the least (none at all
// first, the oldest among equals), never of one whose request header is whole
// and well formed; when every held one has that, the newcomer is closed.

#include "base/fd.h"
#include "platform/timing.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace intake {

// What the bytes a connection sent so far amount to.
enum class Verdict {
  more,    // not a whole request yet: keep reading
  headed,  // its header is whole and well formed, the rest still to come
  ready,   // a whole request (or one to refuse): hand it on
  drop,    // close the connection without a reply
};

class Outbox;

// The way back to one connection, to be used once, from any thread: its
// reply goes to the connection's output buffer for the intake to write.
// Dropped unused, it closes the connection without a reply.
class Reply {
 public:
  Reply() = default;
  Reply(std::shared_ptr<Outbox> outbox, descriptor::Fd connection, timing::Limit limit);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply() = default;

  // Hands the reply's bytes over; the connection closes once they are
  // written and the client has closed its side, or at its deadline (counted
  // from now).
  void send(std::string bytes);
  // The connection, for checks on its peer.
  int connection() const { return connection_.get(); }

 private:
  std::shared_ptr<Outbox> outbox_;
  descriptor::Fd connection_;
  timing::Limit limit_ = timing::Limit::exchange;
};

struct Listener {
  int fd = -1;                                          // the listening socket
  timing::Limit limit = timing::Limit::exchange;        // from accept to the whole request
  timing::Limit reply_limit = timing::Limit::exchange;  // from a reply's hand-over to its last byte
  std::size_t held = 64;                                // connections waiting for their requests
  std::size_t chunk = 4096;                             // bytes per read
  // A connection just accepted: nothing when its request is to be read, or
  // the reply that refuses it at once.
  std::function<std::optional<std::string>(int connection)> accepted;
  // Every byte received so far; `ended` once the peer has closed its side.
  std::function<Verdict(std::string_view bytes, bool ended)> judge;
  // A connection whose request is whole, with its bytes, and its way back.
  std::function<void(std::string bytes, Reply reply)> handle;
  // When set, called every `tick_every`: the listening socket to go on with
  // (the same or a new one), or -1 to end the loop.
  std::function<int()> tick;
  timing::Limit tick_every = timing::Limit::socket_check;
};

// Accepts and reads until `stop` is requested or the tick ends it; `wake`
// (or -1) is a descriptor that becomes readable when a stop is requested, so
// the wait polls on no timer but the tick's.
void run(const Listener& listener, std::stop_token stop = {}, int wake = -1);

}  // namespace intake
