#include "mcp/owner_files.h"

#include "base/text.h"
#include "platform/durable.h"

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
  auto opened = durable::open_regular(path, durable::Links::refuse);
  if (!opened) {
    const int code = opened.error().code;
    if (code == ELOOP || code == EISDIR || code == durable::Error::not_regular)
      return {ReadResult::Kind::error, refusal};
    return {ReadResult::Kind::error, io_error(path, opened.error().text())};
  }
  if (!owner_only(opened->info) || opened->info.st_ino != info.st_ino || opened->info.st_dev != info.st_dev)
    return {ReadResult::Kind::error, refusal};
  auto text = durable::read_rest(opened->fd.get());
  if (!text) return {ReadResult::Kind::error, io_error(path, text.error().text())};
  if (!text::valid_utf8(*text))
    return {ReadResult::Kind::error, io_error(path, "stream did not contain valid UTF-8")};
  return {ReadResult::Kind::text, std::move(*text)};
}

result::Status secure_write(const std::filesystem::path& path, std::string_view bytes) {
  // A restrictive umask must not leave the file unreadable by the owner check.
  if (auto written = durable::write_atomic(path, bytes, 0600, durable::Umask::ignored); !written)
    return result::fail(io_error(path, written.error().text()));
  return {};
}

}  // namespace mcp_http
