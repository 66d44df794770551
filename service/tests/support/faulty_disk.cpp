/*
 * Passes disk calls through to the real durable::Disk until a test arms a fault. The setters
 * return the object so that they chain; only_under() narrows the write budget alone and leaves the
 * fsync, rename and crash faults as they are. write() holds `write_lock_` for the whole call, so
 * the budget is spent by one writer at a time.
 */
#include "support/faulty_disk.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace support {

FaultyDisk& FaultyDisk::writes_stop_after(std::size_t bytes, int error) {
  std::lock_guard hold(write_lock_);
  write_budget_ = bytes;
  write_error_ = error;
  return *this;
}

FaultyDisk& FaultyDisk::only_under(const std::filesystem::path& folder) {
  std::lock_guard hold(write_lock_);
  // Canonical because the /proc/self/fd links that write() compares with give resolved paths; the
  // trailing separator keeps /a/home from matching /a/home2.
  folder_ = (std::filesystem::weakly_canonical(folder) / "").string();
  return *this;
}

FaultyDisk& FaultyDisk::fsync_fails(int error) {
  fsync_error_ = error;
  return *this;
}

FaultyDisk& FaultyDisk::rename_fails(int error) {
  rename_error_ = error;
  return *this;
}

FaultyDisk& FaultyDisk::crash_at(durable::Point point, int nth) {
  crash_point_ = point;
  crash_countdown_ = nth;
  return *this;
}

ssize_t FaultyDisk::write(int fd, const void* data, std::size_t size) {
  std::lock_guard hold(write_lock_);
  if (!write_budget_) return Disk::write(fd, data, size);
  if (!folder_.empty()) {
    // System calls and a stack buffer only: an output copier writes through
    // here too, forked from the threaded test.
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) < folder_.size() ||
        std::memcmp(target, folder_.data(), folder_.size()) != 0)
      return Disk::write(fd, data, size);
  }
  if (*write_budget_ == 0) {
    if (write_error_ == 0) throw Crash{};
    errno = write_error_;
    return -1;
  }
  // Cuts the write short at the budget: with 10 left, two 6-byte writes return 6 and 4, and the
  // third fails. Only bytes really written are charged.
  const ssize_t n = Disk::write(fd, data, std::min(size, *write_budget_));
  if (n > 0) *write_budget_ -= static_cast<std::size_t>(n);
  return n;
}

int FaultyDisk::fsync(int fd) {
  if (fsync_error_ == 0) return Disk::fsync(fd);
  errno = fsync_error_;
  return -1;
}

int FaultyDisk::rename(const char* from, const char* to) {
  if (rename_error_ == 0) return Disk::rename(from, to);
  errno = rename_error_;
  return -1;
}

void FaultyDisk::at(durable::Point point, const std::filesystem::path&) {
  // Only hits of the chosen point count down: with nth 2 the first leaves 1, the second reaches 0
  // and throws, and later ones pass.
  if (crash_point_ == point && --crash_countdown_ == 0) throw Crash{};
}

}  // namespace support
