// Ownership-marker files and the launcher's compatibility probes.
#include "platform/device_identity.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"
#include "platform/reads.h"
#include "platform/socket_io.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace device_identity {

namespace {

// The name must still lead to the inode that was opened: a file swapped in between the open and
// the lstat differs in device or inode number. The mask 07777 takes in the set-id and sticky bits
// too, so 0400, 0644 and 04600 are all refused.
bool owner_only_regular(const struct stat& opened, const struct stat& named) {
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && S_ISREG(named.st_mode) &&
         (opened.st_mode & 07777) == 0600 && opened.st_uid == ::getuid();
}

// Something other than a regular file stands at the name.
bool special(const durable::Error& error) {
  return error.code == durable::Error::not_regular || error.code == EISDIR;
}

}  // namespace

// Markers are opened without following a final link or blocking on a
// special file.
result::Result<std::string> ownership_file(const std::filesystem::path& path) {
  auto opened = durable::open_regular(path, durable::Links::refuse);
  const auto invalid = [] { return result::fail("invalid ownership marker inode, permissions or size"); };
  if (!opened) return special(opened.error()) ? invalid() : result::fail(opened.error().text());
  // The lstat comes after the open, so that the name is compared with the descriptor already held;
  // a link put there meanwhile is not followed.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return result::fail(text::os_error_text(errno));
  if (!owner_only_regular(opened->info, named) || opened->info.st_size > 1024) return invalid();
  // The limit is given again because the file can grow after its size was taken; EFBIG then gets
  // its own message.
  auto bytes = durable::read_rest(opened->fd.get(), 1024);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return result::fail("oversized ownership marker");
    return result::fail(bytes.error().text());
  }
  if (auto checked = text::check_utf8(*bytes); !checked) return result::fail(checked.error());
  return std::move(bytes).value();
}

// A guard that is absent, foreign or of the wrong size answers false; an error is returned just
// for a read that fails for a reason other than length.
result::Result<bool> compatibility_guard(const std::filesystem::path& path) {
  auto opened = durable::open_regular(path, durable::Links::refuse);
  // A file that cannot be opened, or is no regular file, guards nothing.
  if (!opened) return false;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return false;
  if (!owner_only_regular(opened->info, named) ||
      opened->info.st_size != static_cast<off_t>(compatibility_guard_text.size()))
    return false;
  auto bytes = durable::read_rest(opened->fd.get(), 32);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return false;
    return result::fail(bytes.error().text());
  }
  // Equal size proves nothing about content, so the bytes themselves decide.
  return *bytes == compatibility_guard_text;
}

bool supports_selected_core(const std::filesystem::path& path) {
  // A relative path would make the answer depend on the working directory.
  if (!path.is_absolute()) return false;
  struct stat info {};
  // Because lstat does not follow links, a symbolic link to a regular file is refused as well.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto output = checked(path.string(), {"device-selection-capability"});
  if (!output) return false;
  auto answer = json_forms::read(*output);
  if (!answer) return false;
  static const ordered_json capability = {{"schema", 1}, {"provider_kind", "IOPCIDevice"}};
  // The answer is compared as parsed JSON, not as text.
  return json_forms::equal(*answer, capability);
}

}  // namespace device_identity
