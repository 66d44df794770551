#pragma once
// The intake of one-request connections on a listening socket: connections
// are accepted at once and their requests read side by side, each within its
// own deadline counted from its accept, so that a client that sends nothing,
// or one byte at a time, holds up no other. Each complete request is handed,
// one at a time, to the caller on the intake's thread, so the work behind
// it stays serial. At most `held` connections wait for their requests; a new
// one beyond that gives up the oldest.

#include "base/fd.h"
#include "platform/timing.h"

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace intake {

// What the bytes a connection sent so far amount to.
enum class Verdict {
  more,   // not a whole request yet: keep reading
  ready,  // a whole request (or one to refuse): hand it on
  drop,   // close the connection without a reply
};

struct Listener {
  int fd = -1;                                    // the listening socket
  timing::Limit limit = timing::Limit::exchange;  // from accept to the whole request
  std::size_t held = 64;                          // connections waiting for their requests
  std::size_t chunk = 4096;                       // bytes per read
  // A connection just accepted; false when it was answered here already.
  std::function<bool(descriptor::Fd& connection)> accepted;
  // Every byte received so far; `ended` once the peer has closed its side.
  std::function<Verdict(std::string_view bytes, bool ended)> judge;
  // A connection whose request is whole, with its bytes.
  std::function<void(descriptor::Fd connection, std::string bytes)> handle;
};

// Accepts and reads until `stop` is requested; `wake` (or -1) is a
// descriptor that becomes readable when it is, so the wait never polls on a
// timer.
void run(const Listener& listener, std::stop_token stop = {}, int wake = -1);

}  // namespace intake
