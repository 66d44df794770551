/*
 * Opens the reservation store under the daemon directory in a fixed order: lock first, then the
 * look for a pending return, then the journal, so that what is read cannot be changed by another
 * holder of the lock. The lock descriptor moves into the finished Guard, and a failure on the way
 * gives it up with the local variable. Live reservations are not kept in the Guard; they are
 * replayed from the journal records when asked for.
 */
#include "reservations/calibration_reservation.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"
#include "platform/timing.h"
#include "reservations/projection.h"
#include "reservations/reservation_files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <string>

namespace calibration_reservation {

namespace {

constexpr auto kReturnRetry = std::chrono::milliseconds(10);

}  // namespace

Guard::Guard(journal::Journal journal, fs::path pending_path, fs::path journal_path, Fd lock)
    : journal_(std::move(journal)),
      pending_path_(std::move(pending_path)),
      journal_path_(std::move(journal_path)),
      lock_(std::move(lock)) {}

result::Result<Guard> Guard::open_with_pending(const fs::path& root, bool allow_pending) {
  const fs::path dir = root / "daemon";
  if (auto made = durable::make_directories(dir); !made) return fail(made.error().text());

  // No-follow: a link planted at the lock's name must not redirect the lock.
  Fd lock(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail(errno_text());
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return fail(errno_text());
  if (!S_ISREG(st.st_mode)) return fail("calibration lock is not a regular file");
  // The lock attempt never blocks. A signal just repeats it, while a lock held elsewhere becomes
  // the kBusy text, which open_for_return compares against to decide whether to wait.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(std::string(kBusy));
    return fail(errno_text());
  }

  if (!allow_pending) {
    if (auto clear = require_no_pending_return(root); !clear) return fail(clear.error());
  }
  // A reconciliation inspects the journal as found before it repairs it.
  const fs::path journal_path = dir / kJournalName;
  auto opened =
      journal::Journal::open_with(journal_path, /*cut_torn=*/!allow_pending, journal::Held::in_memory);
  if (!opened) return fail(opened.error());
  return Guard(std::move(*opened), dir / kPendingName, journal_path, std::move(lock));
}

result::Result<Guard> Guard::open_for_return(const fs::path& root) {
  const auto deadline = timing::now() + timing::limit(timing::Limit::return_wait);
  for (;;) {
    auto guard = open_with_pending(root, false);
    // The deadline is looked at after an attempt, so at least one is made; an error other than
    // kBusy is returned at once.
    if (guard || guard.error() != kBusy || timing::now() >= deadline) return guard;
    timing::sleep_for(kReturnRetry);
  }
}

result::Result<std::vector<ordered_json>> Guard::reservations() const {
  // Checked again because a Guard opened with allow_pending can exist beside a pending file.
  if (auto clear = require_no_pending_path(pending_path_); !clear) return fail(clear.error());
  return project(journal_.records());
}
}  // namespace calibration_reservation
