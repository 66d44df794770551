#pragma once
// The one owner of a file descriptor in the service: it closes what it holds
// when it goes, so no path out of a function leaks or double-closes one.

#include "base/result.h"

namespace descriptor {

// Success, or the errno of the call that failed.
using Closed = result::Result<void, int>;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes what it holds and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports it: success, or the errno of a failed close
  // (which a writer must treat as a failed write).
  Closed close();

 private:
  int fd_ = -1;
};

}  // namespace descriptor
