#pragma once
// Socket I/O bounded by one absolute deadline, shared by the control-socket
// server, the command-line client and the owner probes. Writes never raise
// SIGPIPE: a vanished peer is an error value, not the end of the process.

#include "base/fd.h"
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <zunor/unix_address.h>

namespace socket_io {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The service's one descriptor owner, under the name this module's users
// know it by.
using descriptor::Fd;

struct IoError {
  enum class Kind { timed_out, write_zero, invalid_input, os };
  Kind kind = Kind::os;
  int code = 0;  // errno for Kind::os
  std::string text;
};

template <class T>
using IoResult = result::Result<T, IoError>;

// The system's description of an errno value.
IoError os_error(int code);

IoResult<void> set_nonblocking(int fd);

// The bytes a socket address holds for its path, the terminator included.
inline constexpr std::size_t kSocketPathBytes = unix_address::kPathBytes;

// Binds or connects a socket to a path of any length (zunor/unix_address.h),
// the one way the application's client reaches the socket too.
using unix_address::bind_or_connect;

// A non-blocking, close-on-exec Unix stream socket whose connection to
// `path` has been started.
IoResult<Fd> start_unix(std::string_view path);

// One read or write on a non-blocking socket, waiting for readiness until
// the deadline. A read of 0 bytes is the end of input.
IoResult<std::size_t> read_some(int fd, Deadline deadline, char* buffer, std::size_t size);
IoResult<std::size_t> write_some(int fd, Deadline deadline, const char* buffer, std::size_t size);

// A connected non-blocking stream and the one deadline every operation on it
// shares.
class DeadlineIo {
 public:
  // Takes a stream the caller connected and made non-blocking itself.
  DeadlineIo(Fd stream, Deadline deadline) : fd_(std::move(stream)), deadline_(deadline) {}

  static IoResult<DeadlineIo> connect(std::string_view path, Deadline deadline);

  IoResult<std::size_t> read(char* buffer, std::size_t size) {
    return read_some(fd_.get(), deadline_, buffer, size);
  }
  IoResult<std::size_t> write(const char* buffer, std::size_t size) {
    return write_some(fd_.get(), deadline_, buffer, size);
  }
  // Writes every byte, or fails.
  result::Result<void, IoError> write_all(std::string_view bytes);

  int fd() const { return fd_.get(); }
  Deadline deadline() const { return deadline_; }

 private:
  Fd fd_;
  Deadline deadline_;
};

}  // namespace socket_io
