#include "mcp/owner_files.h"

#include "base/fd.h"
#include "base/text.h"
#include "mcp/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mcp_http {

namespace {

bool owner_only(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600 && info.st_uid == geteuid();
}

}  // namespace

std::string io_error(const std::filesystem::path& path, const std::string& text) {
  return path.string() + ": " + text;
}

ReadResult secure_read(const std::filesystem::path& path) {
  const std::string refusal = path.string() + " must be a regular 0600 file owned by this user";
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {ReadResult::Kind::absent, {}};
    return {ReadResult::Kind::error, io_error(path, text::os_error_text(errno))};
  }
  if (!owner_only(info)) return {ReadResult::Kind::error, refusal};

  // Opened without following a link and checked again on the descriptor, so
  // a file swapped in between the two looks is never read.
  const descriptor::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return {ReadResult::Kind::error, refusal};
    return {ReadResult::Kind::error, io_error(path, text::os_error_text(errno))};
  }
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0 || !owner_only(opened) || opened.st_ino != info.st_ino ||
      opened.st_dev != info.st_dev)
    return {ReadResult::Kind::error, refusal};
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return {ReadResult::Kind::error, io_error(path, text::os_error_text(errno))};
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (!text::valid_utf8(text))
    return {ReadResult::Kind::error, io_error(path, "stream did not contain valid UTF-8")};
  return {ReadResult::Kind::text, std::move(text)};
}

result::Status secure_write(const std::filesystem::path& path, std::string_view bytes) {
  const auto suffix = draw_hex();
  if (!suffix) return result::fail(io_error(path, suffix.error()));
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp-" + std::to_string(getpid()) + "-" + suffix->substr(0, 8));

  descriptor::Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return result::fail(io_error(path, text::os_error_text(errno)));
  const auto fail = [&](int error) {
    fd.reset();
    unlink(temporary.c_str());
    return result::fail(io_error(path, text::os_error_text(error)));
  };
  // A restrictive umask must not leave the file unreadable by the owner check.
  if (fchmod(fd.get(), 0600) != 0) return fail(errno);
  while (!bytes.empty()) {
    const ssize_t put = write(fd.get(), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (fsync(fd.get()) != 0) return fail(errno);
  if (const int error = fd.close(); error != 0) return fail(error);
  if (rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const descriptor::Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    fsync(dir.get());
  return {};
}

}  // namespace mcp_http
