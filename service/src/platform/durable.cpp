/*
 * Reads and writes files so that a caller gets either the whole result or an error. Replacement
 * goes through a temporary file, a sync and a rename; appending cuts the file back when a step
 * fails. The writes, syncs, renames and span reads go through the current Disk, which a ScopedDisk
 * can swap for another, and `at` marks the points before writing and syncing. Readers open only
 * regular files and work on the descriptor that was examined.
 */
#include "platform/durable.h"

#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace durable {
namespace {

namespace fs = std::filesystem;

result::Failure<Error> failure(int code) { return {Error{code}}; }

Disk real_disk;
std::atomic<Disk*> current{&real_disk};

// A name no other writer uses: this process, a count of its own temporaries,
// and a few bits of the clock for a process that reuses a pid.
fs::path temporary_for(const fs::path& target) {
  // The count is atomic, so two threads replacing the same file get different names. Process 412
  // with its third temporary and clock bits 0a1f gives the suffix ".tmp-412-3-0a1f".
  static std::atomic<std::uint64_t> count{0};
  const auto tick = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llu-%04llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(++count), static_cast<unsigned long long>(tick & 0xffff));
  // The suffix is added to the full target path, which keeps the temporary in the target's folder;
  // a rename cannot cross file systems.
  return target.native() + suffix;
}

// Writes every byte through the current disk.
Status write_all(Disk& d, int fd, std::string_view bytes, const WriteFn& write) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest. A `write`
    // function given by the caller replaces the disk's for this call.
    const ssize_t n = write ? write(fd, bytes.data(), bytes.size()) : d.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    // No progress is treated as an error, as the loop would otherwise spin forever.
    if (n == 0) return failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status sync_directory_of(Disk& d, const fs::path& path) {
  // A bare file name has no parent path and belongs to the current directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  socket_io::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failure(errno);
  if (d.fsync(dir.get()) != 0) return failure(errno);
  return {};
}

}  // namespace

std::string Error::text() const {
  return code == not_regular ? std::string("not a regular file") : text::os_error_text(code);
}

std::string Error::bare_text() const {
  return code == not_regular ? std::string("not a regular file") : std::string(std::strerror(code));
}

Result<Opened> open_regular(const fs::path& path, Links links) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the type
  // check below then turns away.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  Opened opened;
  opened.fd.reset(::open(path.c_str(), flags));
  if (!opened.fd) return failure(errno);
  // The type is taken from the open descriptor, not the path, so a name swapped after the open
  // cannot change what was checked.
  if (::fstat(opened.fd.get(), &opened.info) != 0) return failure(errno);
  if (S_ISDIR(opened.info.st_mode)) return failure(EISDIR);
  if (!S_ISREG(opened.info.st_mode)) return failure(Error::not_regular);
  return opened;
}

// Stops at the limit without saying whether more follows; read_rest is the one that reports a
// longer file.
Result<std::string> read_at_most(int fd, std::size_t limit) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> read_rest(int fd, std::size_t limit) {
  // One byte past the limit tells a file of exactly `limit` bytes from a
  // longer one.
  auto data = read_at_most(fd, limit == no_limit ? limit : limit + 1);
  // With a limit of 1024 up to 1025 bytes are asked for: 1024 come back as data, 1025 as EFBIG.
  if (data && data->size() > limit) return failure(EFBIG);
  return data;
}

// All `size` bytes or an error: a file that ends early gives ENODATA, never a short string. pread
// leaves the descriptor's own offset alone.
Result<std::string> read_span(int fd, std::uint64_t offset, std::size_t size) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = disk().pread(fd, data.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) return failure(ENODATA);
    done += static_cast<std::size_t>(n);
  }
  return data;
}

Result<std::string> read_file(const fs::path& path, std::size_t limit, Links links) {
  auto opened = open_regular(path, links);
  if (!opened) return result::Failure<Error>{opened.error()};
  // Refuses a large file before reading it; read_rest still enforces the limit in case the file
  // grows after the fstat.
  if (limit != no_limit && opened->info.st_size > static_cast<off_t>(limit)) return failure(EFBIG);
  return read_rest(opened->fd.get(), limit);
}

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode, Umask umask) {
  Disk& d = disk();
  fs::path temporary;
  socket_io::Fd fd;
  // Only a name that is already taken leads to another try with a new name; any other error ends
  // the call at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = temporary_for(path);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return failure(errno);
  }
  if (!fd) return failure(EEXIST);
  // The error code is passed by value, so closing and unlinking cannot overwrite the errno that is
  // reported.
  const auto undo = [&](int error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return failure(error);
  };
  if (umask == Umask::ignored && ::fchmod(fd.get(), mode) != 0) return undo(errno);
  d.at(Point::before_write, path);
  if (auto written = write_all(d, fd.get(), bytes, {}); !written) return undo(written.error().code);
  d.at(Point::before_sync, path);
  // The content must reach the disk before the rename, or a crash could leave the final name
  // pointing at an incomplete file.
  if (d.fsync(fd.get()) != 0) return undo(errno);
  if (auto closed = fd.close(); !closed) return undo(closed.error());
  // Up to here the old file is untouched. Once the rename has succeeded the new content is in
  // place, even if the directory sync after it reports an error.
  if (d.rename(temporary.c_str(), path.c_str()) != 0) return undo(errno);
  // The rename itself must survive a crash as well.
  return sync_directory_of(d, path);
}

Status make_directories(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    // For /a/b the prefixes are /, /a and /a/b. Only directories created here get their mode set;
    // existing ones keep theirs, and a link to a directory is accepted because stat follows it.
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have narrowed it; the owner needs all three bits.
      if (::chmod(prefix.c_str(), 0700) != 0) return failure(errno);
      continue;
    }
    if (errno != EEXIST) return failure(errno);
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return failure(errno);
    if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
  }
  return {};
}

// Gives the reason a directory is not exclusively ours to write, or nothing. A missing directory
// also gives nothing, so the caller cannot take that as proof that it exists. Mode 0755 passes,
// 0775 does not.
std::optional<std::string> foreign_directory(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::string("cannot be inspected: ") + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return std::string("is not a directory");
  if (info.st_uid != ::geteuid()) return std::string("belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("is writable by group or others");
  return std::nullopt;
}

Status append(const fs::path& path, std::string_view bytes, mode_t mode, const WriteFn& write,
              std::uint64_t* landed_at) {
  Disk& d = disk();
  socket_io::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failure(errno);
  struct stat before {};
  // The size before the write serves twice, as the length to cut back to on failure and as the
  // offset reported in `landed_at`. Both hold only while nobody else appends to the same file, so
  // callers must keep appends from overlapping.
  if (::fstat(fd.get(), &before) != 0) return failure(errno);
  const auto undo = [&](int error) {
    if (::ftruncate(fd.get(), before.st_size) == 0) (void)d.fsync(fd.get());
    return failure(error);
  };
  d.at(Point::before_write, path);
  if (auto written = write_all(d, fd.get(), bytes, write); !written) return undo(written.error().code);
  d.at(Point::before_sync, path);
  if (d.fsync(fd.get()) != 0) return undo(errno);
  // Set only after the sync, so on failure the caller's variable keeps its old value.
  if (landed_at) *landed_at = static_cast<std::uint64_t>(before.st_size);
  return {};
}

ssize_t Disk::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Disk::fsync(int fd) { return ::fsync(fd); }
ssize_t Disk::pread(int fd, void* data, std::size_t size, off_t offset) {
  return ::pread(fd, data, size, offset);
}
int Disk::rename(const char* from, const char* to) { return ::rename(from, to); }
void Disk::at(Point, const fs::path&) {}

Disk& disk() { return *current.load(); }

// The replacement must outlive this object, and nested replacements must end in reverse order,
// since each one restores the disk it found.
ScopedDisk::ScopedDisk(Disk& replacement) : previous_(current.exchange(&replacement)) {}
ScopedDisk::~ScopedDisk() { current.store(previous_); }

}  // namespace durable
