/*
 * Turns a lane's session file into one of three outcomes: absent, a parsed object or an error
 * text. The path is looked up first, then its bytes are read, parsed and checked for shape, and
 * the first step that fails ends the read with a text naming the path.
 */
#include "store/session.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"

#include <sys/stat.h>
#include <cerrno>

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

}  // namespace

ReadResult read(const std::filesystem::path& path) {
  struct stat st;
  // lstat examines a link itself, so a dangling one gets past this test and fails in the read
  // below instead of passing for absent.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ReadResult{};
    return failure(unknown(path, text::os_error_text(errno)));
  }
  auto bytes = durable::read_file(path);
  if (!bytes) return failure(unknown(path, bytes.error().text()));
  const std::string& text = *bytes;

  auto parsed = json_forms::read(text);
  if (!parsed) return failure(unknown(path, parsed.error()));
  auto value = std::move(parsed).value();
  // Missing and null members pass: {"active": null} is accepted, {"active": 3} is refused.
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
