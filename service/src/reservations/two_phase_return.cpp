// The two-phase write of a terminal record through the pending-return file,
// and the reads of that file that need no Guard.
#include "reservations/calibration_reservation.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"
#include "reservations/reservation_files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <string>

namespace calibration_reservation {

result::Status Guard::append_return(std::string_view kind, ordered_json fields) {
  ordered_json intent = {
      {"kind", kind}, {"fields", fields}, {"sequence", static_cast<std::uint64_t>(journal_.size() + 1)}};

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system clock is before 1970");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const fs::path dir = daemon_dir();
  const fs::path temp =
      dir / ("calibration-return." + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".tmp");

  // The intent is whole and on disk under a name of this write's own before
  // it is linked to the pending-return name.
  if (auto written = durable::write_atomic(temp, json_forms::compact(intent) + "\n", 0600); !written)
    return fail(written.error().text());
  // The link fails when a pending-return file exists: one intent at a time.
  if (::link(temp.c_str(), pending_path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(text::os_error_text(error));
  }
  if (auto synced = sync_dir(dir); !synced) return synced;
  if (::unlink(temp.c_str()) != 0) return fail(errno_text());

  auto appended = journal_.append(kind, std::move(fields));
  if (!appended) return fail(appended.error());

  if (::unlink(pending_path_.c_str()) != 0) return fail(errno_text());
  return sync_dir(dir);
}

result::Status require_no_pending_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return fail(std::string(kPendingReturn));
  if (errno == ENOENT) return {};
  return fail(errno_text());
}

result::Status require_no_pending_return(const fs::path& root) {
  return require_no_pending_path(root / "daemon" / kPendingName);
}

result::Result<ordered_json> read(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail(path.string() + ": " + text.error());
  if (auto checked = text::check_utf8(*text); !checked) return fail(path.string() + ": " + checked.error());
  auto value = json_forms::read(*text);
  if (!value) return fail(path.string() + ": " + value.error());
  return std::move(*value);
}

ordered_json pending_intent(const fs::path& root) {
  const fs::path path = root / "daemon" / kPendingName;
  bool missing = false;
  auto text = read_text(path, &missing);
  if (!text) {
    // A dangling link reads as missing, yet it blocks every admission just
    // like a file; the status must not say that nothing is pending.
    struct stat st {};
    if (missing && ::lstat(path.c_str(), &st) != 0) return nullptr;
    return {{"error", text.error()}};
  }
  // The shared reader: a value nested too deep to copy into a reply safely
  // is no intent either.
  auto value = json_forms::read(*text);
  if (!value) return {{"error", "invalid pending terminal intent"}};
  return std::move(*value);
}

}  // namespace calibration_reservation
