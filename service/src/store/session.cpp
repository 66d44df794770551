#include "store/session.h"

#include "base/json_forms.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace session {
namespace {

ReadResult failure(std::string text) {
  ReadResult r;
  r.kind = ReadResult::Kind::error;
  r.error = std::move(text);
  return r;
}

std::string unknown(const std::filesystem::path& path, const std::string& cause) {
  return path.string() + ": " + cause + "; owner state unknown";
}

// The whole file, following links; false with errno set on failure.
bool read_all(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

ReadResult read(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ReadResult{};
    return failure(unknown(path, text::os_error_text(errno)));
  }
  std::string text;
  if (!read_all(path, text)) return failure(unknown(path, text::os_error_text(errno)));

  auto parsed = json_forms::read(text);
  if (!parsed) return failure(unknown(path, parsed.error()));
  auto value = std::move(parsed).value();
  auto bad_member = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && !it->is_null() && !it->is_object();
  };
  if (!value.is_object() || bad_member("active") || bad_member("last_unloaded"))
    return failure("invalid daily session: " + path.string() + "; owner state unknown");

  ReadResult r;
  r.kind = ReadResult::Kind::session;
  r.value = std::move(value);
  return r;
}

}  // namespace session
