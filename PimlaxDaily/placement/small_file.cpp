/*
 * Reads a whole small file into memory, checking type and size on the opened descriptor so that
 * the checks and the read concern the same file.
 */
#include "placement/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) <= limit) {
    // Read one byte past the limit to notice a file that grew meanwhile.
    std::string bytes(limit + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Only end of file yields a result. With a limit of 4, a file grown to 5 bytes fills the
        // buffer, and the loop ends with nothing returned.
        if (got == 0) {
          bytes.resize(size);
          out = std::move(bytes);
        }
        break;
      }
      size += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  return out;
}
