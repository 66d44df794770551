/*
 * Moves, replaces and closes an owned descriptor, with -1 standing for none.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace descriptor {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Closed Fd::close() {
  // Released first, so the destructor cannot close the same number again even when this close
  // fails.
  const int fd = release();
  if (fd < 0 || ::close(fd) == 0) return {};
  return result::Failure<int>{errno};
}

}  // namespace descriptor
