#pragma once
// Owner-only files: regular, mode 0600, owned by this user, read without
// following a link and replaced atomically. The pairing store keeps its code
// and tokens in them.

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace mcp_http {

// The text of an owner-only file (regular, mode 0600, this user), absent
// when it does not exist, or an error text.
struct ReadResult {
  enum class Kind { absent, text, error } kind = Kind::absent;
  std::string value;  // the text or the error text
};
ReadResult secure_read(const std::filesystem::path& path);
// Writes through an exclusive 0600 temporary sibling, fsync and rename.
result::Status secure_write(const std::filesystem::path& path, std::string_view bytes);

// "{path}: {text}".
std::string io_error(const std::filesystem::path& path, const std::string& text);

}  // namespace mcp_http
