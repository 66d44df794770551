// Ownership-marker files and the launcher's compatibility probes.
#include "platform/device_identity.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/reads.h"
#include "platform/socket_io.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device_identity {

namespace {

// Opens without following a final link or blocking on a special file.
int open_marker(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool owner_only_regular(const struct stat& opened, const struct stat& named) {
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
         S_ISREG(named.st_mode) && (opened.st_mode & 07777) == 0600 &&
         opened.st_uid == ::getuid();
}

// Reads up to `limit` bytes; false with errno on a read error.
bool read_up_to(int fd, std::size_t limit, std::string& out) {
  char buffer[1024];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

result::Result<std::string> ownership_file(const std::filesystem::path& path) {
  socket_io::Fd fd(open_marker(path));
  if (fd.get() < 0) return result::fail(text::os_error_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return result::fail(text::os_error_text(errno));
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return result::fail(text::os_error_text(errno));
  if (!owner_only_regular(opened, named) || opened.st_size > 1024)
    return result::fail("invalid ownership marker inode, permissions or size");
  std::string bytes;
  if (!read_up_to(fd.get(), 1025, bytes)) return result::fail(text::os_error_text(errno));
  if (bytes.size() > 1024) return result::fail("oversized ownership marker");
  if (auto bad = text::utf8_error(bytes)) return result::fail(*bad);
  return bytes;
}

result::Result<bool> compatibility_guard(const std::filesystem::path& path) {
  socket_io::Fd fd(open_marker(path));
  if (fd.get() < 0) return false;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return result::fail(text::os_error_text(errno));
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return false;
  if (!owner_only_regular(opened, named) ||
      opened.st_size != static_cast<off_t>(compatibility_guard_text.size()))
    return false;
  std::string bytes;
  if (!read_up_to(fd.get(), 32, bytes)) return result::fail(text::os_error_text(errno));
  return bytes == compatibility_guard_text;
}

bool supports_selected_core(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto output = checked(path.string(), {"device-selection-capability"});
  if (!output) return false;
  auto answer = json_forms::read(*output);
  if (!answer) return false;
  static const ordered_json capability = {{"schema", 1}, {"provider_kind", "IOPCIDevice"}};
  return json_forms::equal(*answer, capability);
}

}  // namespace device_identity
