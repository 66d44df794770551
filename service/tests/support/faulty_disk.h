#pragma once
// A disk that fails on purpose: a write that stops part-way, a full disk, a
// failed fsync or rename, or a crash at a chosen point of a durable write.
// It stands in for the real one for its lifetime, in this process and in the
// output copiers the service forks meanwhile.

#include "platform/durable.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace support {

// Thrown where the disk was told to crash: what the write had done by then
// stays as it is, the way a power cut leaves it.
struct Crash {};

class FaultyDisk : public durable::Disk {
 public:
  FaultyDisk() = default;

  // After `bytes` more bytes have been written, writes fail with `error`
  // (ENOSPC: the disk is full), or throw Crash when `error` is 0.
  FaultyDisk& writes_stop_after(std::size_t bytes, int error);
  // Only writes to files under `folder` fail; the others go through.
  FaultyDisk& only_under(const std::filesystem::path& folder);
  FaultyDisk& fsync_fails(int error);
  FaultyDisk& rename_fails(int error);
  // Throws Crash the `nth` time (from 1) a durable write reaches `point`.
  FaultyDisk& crash_at(durable::Point point, int nth = 1);

  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int rename(const char* from, const char* to) override;
  void at(durable::Point point, const std::filesystem::path& target) override;

 private:
  // The service's threads write through it (an operation's output copy among
  // them) while a test changes what it refuses.
  std::mutex write_lock_;
  std::optional<std::size_t> write_budget_;
  std::string folder_;  // with its trailing separator; empty: every file
  int write_error_ = 0;
  int fsync_error_ = 0;
  int rename_error_ = 0;
  std::optional<durable::Point> crash_point_;
  int crash_countdown_ = 0;
  durable::ScopedDisk installed_{*this};
};

}  // namespace support
