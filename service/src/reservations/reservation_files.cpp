/*
 * Small helpers for the reservation store: a directory flush and a whole-file read that report
 * system errors as text, and tests on JSON records and strings that accept values of the wrong
 * type or length.
 */
#include "reservations/reservation_files.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace calibration_reservation::detail {
namespace fs = std::filesystem;
using descriptor::Fd;
using result::fail;

// Call it before anything else can change errno.
std::string errno_text() { return text::os_error_text(errno); }

result::Status sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text());
  if (durable::disk().fsync(fd.get()) != 0) return fail(errno_text());
  return {};
}

result::Result<std::string> read_text(const fs::path& path, bool* missing) {
  auto text = durable::read_file(path);
  if (!text) {
    // Written only on failure, so the caller must initialise the flag.
    if (missing) *missing = text.error().code == ENOENT;
    return fail(text.error().text());
  }
  return std::move(*text);
}

std::string text_or_empty(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool is_external(const ordered_json& reservation) {
  return json_forms::member(reservation, "source") == "external_diagnostic";
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace calibration_reservation::detail
