/*
 * Reads whole files up to a size limit and explains why a path could not serve as such a file.
 * readSmallRegularFile opens first and lets readOpen check the descriptor, so the file checked is
 * the one read. homeFileRefusal only looks at the path with stat and reads nothing.
 */
#include "runtime/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::optional<std::string> readOpen(int fd, std::size_t limit, int& error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    error = EFBIG;
    return std::nullopt;
  }
  // Sized by the file, plus one byte to notice a file that grew meanwhile.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    // A full buffer may mean more data. With limit 10 and a reported size of 4, it grows from 5 to
    // 10 to 11 bytes; filling the eleventh proves the file too large, while exactly 10 bytes are
    // accepted.
    if (size == bytes.size()) {
      if (size > limit) {
        error = EFBIG;
        return std::nullopt;
      }
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return std::nullopt;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path, std::size_t limit,
                                                int* error) {
  int why = 0;
  std::optional<std::string> out;
  // O_NONBLOCK keeps the open from waiting on a named pipe without a writer; readOpen then rejects
  // the pipe by its type.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = errno;
  } else {
    out = readOpen(fd, limit, why);
    ::close(fd);
  }
  if (error) *error = out ? 0 : why;
  return out;
}

// Returns nullopt when there is nothing to refuse, which includes a file that does not exist.
// Permission to read is not tested.
std::optional<std::string> homeFileRefusal(const std::filesystem::path& path, std::size_t limit) {
  struct stat info {};
  std::string why;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    why = std::strerror(errno);
  } else if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uintmax_t>(info.st_size) <= limit) return std::nullopt;
    why = "larger than " + std::to_string(limit) + " bytes";
  } else {
    const char* kind = S_ISDIR(info.st_mode)                            ? "a folder"
                       : S_ISFIFO(info.st_mode)                         ? "a named pipe"
                       : S_ISSOCK(info.st_mode)                         ? "a socket"
                       : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                                        : "something else";
    why = std::string(kind) + ", not a regular file";
  }
  return path.string() + ": cannot be read (" + why + ")";
}
