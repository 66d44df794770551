#pragma once
// The reservation store that hands GPUs to calibration runs and external
// diagnostics and takes them back: its journal, the lock that serialises
// every writer of every service process sharing the model home, the
// two-phase write of a terminal record through the pending-return file, and
// the replay of the journal into the reservations still held.

#include "journal.h"
#include "result.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace calibration_reservation {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view kBusy = "calibration admission is busy; refresh status";
inline constexpr std::string_view kPendingReturn =
    "calibration return persistence is uncertain; reservation hold requires reconciliation";

// Exclusive use of the reservation store for one admission, return or
// diagnostic step. The advisory lock on "calibration.lock" is held for the
// Guard's whole life; destroying the Guard releases it.
class Guard {
 public:
  // Refuses while a pending-return file exists unless `allow_pending` is set
  // (only a reconciliation, which resolves that file, passes true).
  static result::Result<Guard> open_with_pending(const std::filesystem::path& root,
                                                 bool allow_pending);
  // Like `open_with_pending(root, false)`, but waits up to 2 s for a busy
  // lock: a completing operation must not lose its return to a status poll.
  static result::Result<Guard> open_for_return(const std::filesystem::path& root);

  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // The live reservations ordered by id; refuses while a return is pending.
  result::Result<std::vector<ordered_json>> reservations() const;

  // Appends a terminal record ("diagnostic-returned" or
  // "diagnostic-resolved") so that a crash at any point leaves either no
  // trace or a pending-return file that blocks every admission until it is
  // reconciled.
  result::Status append_return(std::string_view kind, ordered_json fields);

  journal::Journal& journal() { return journal_; }
  const journal::Journal& journal() const { return journal_; }
  const std::filesystem::path& pending_path() const { return pending_path_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }
  // The directory holding the three files.
  std::filesystem::path daemon_dir() const { return pending_path_.parent_path(); }

 private:
  Guard(journal::Journal journal, std::filesystem::path pending_path,
        std::filesystem::path journal_path, int lock_fd);

  journal::Journal journal_;
  std::filesystem::path pending_path_;
  std::filesystem::path journal_path_;
  int lock_fd_ = -1;
};

// Refuses when anything at all (file, link, directory) is at `path`.
result::Status require_no_pending_path(const std::filesystem::path& path);
result::Status require_no_pending_return(const std::filesystem::path& root);

// The JSON value held in the file; "{path}: {cause}" otherwise.
result::Result<ordered_json> read(const std::filesystem::path& path);

// What the pending-return file of `root` holds, for the status: null when
// there is none, the parsed intent, or {"error": text}.
ordered_json pending_intent(const std::filesystem::path& root);

// Replays the reservation journal's records and yields the reservations
// still held, ordered by id; the first record that does not fit the state
// built so far makes the whole journal unreadable.
result::Result<std::vector<ordered_json>> project(const std::vector<ordered_json>& records);

// The live reservations of `root` as an array, or {"error": text}. Takes no
// lock and writes nothing.
ordered_json status(const std::filesystem::path& root);

}  // namespace calibration_reservation
