#pragma once
// The reservation store that hands GPUs to calibration runs and external
// diagnostics and takes them back: its journal, the lock that serialises
// every writer of every service process sharing the model home, the
// two-phase write of a terminal record through the pending-return file. The
// replay of the journal is projection.h's, the target GPUs gpu_targets.h's,
// the idle proof idle_admission.h's.

#include "base/fd.h"
#include "base/result.h"
#include "store/journal.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
  static result::Result<Guard> open_with_pending(const std::filesystem::path& root, bool allow_pending);
  // Like `open_with_pending(root, false)`, but waits up to 2 s for a busy
  // lock: a completing operation must not lose its return to a status poll.
  static result::Result<Guard> open_for_return(const std::filesystem::path& root);

  // Moving hands the lock over; destroying releases it.
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&& other) noexcept = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() = default;

  // The live reservations ordered by id; refuses while a return is pending.
  result::Result<std::vector<ordered_json>> reservations() const;

  // Appends a terminal record ("diagnostic-returned" or
  // "diagnostic-resolved") so that a crash at any point leaves either no
  // trace or a pending-return file that blocks every admission until it is
  // reconciled.
  result::Status append_return(std::string_view kind, ordered_json fields);

  // ---- reservation life ----
  // Tag values are JSON values copied from a lane session's "active" ->
  // "tag"; null stands for none.

  // Records the operation journal of a control daemon so that the idle
  // checks of every daemon sharing the model home also read it. The path is
  // made absolute without touching the file system; a path already recorded
  // adds nothing.
  result::Status register_controller(const std::filesystem::path& journal_path);
  // Refuses when a live reservation holds any of the GPUs, except a retained
  // one whose active tag is `except_tag` (the instance being recovered).
  result::Status require_available_except(const std::vector<std::string>& device_ids,
                                          const ordered_json& except_tag) const;
  // Reserves the GPUs for a calibration run under a never-used id.
  // `registry_id` is the "0x"-and-16-hex text of the selected provider or null.
  result::Status reserve(const std::string& id, const std::vector<std::string>& device_ids,
                         const std::filesystem::path& controller_home, const ordered_json& registry_id,
                         const std::string& boot);
  // The calibrated model stays loaded: the live reservation `id` keeps its
  // GPUs under the session's active tag. Nothing to do when `id` is not live.
  result::Status retained(const std::string& id, const ordered_json& active_tag);
  // Hands back, with the evidence of a checked stop, every calibration
  // reservation of this controller, provider and boot that has the id, or
  // (without a matching id) the non-null active tag.
  result::Status returned(const std::filesystem::path& controller_home, const ordered_json& registry_id,
                          const std::string& boot, const std::optional<std::string>& id,
                          const ordered_json& active_tag, const ordered_json& evidence);
  // Hands back the retained reservations of this controller under the
  // active tag, with the evidence of a checked recovery.
  result::Status recovered(const std::filesystem::path& controller_home, const ordered_json& active_tag,
                           const ordered_json& evidence);

  // ---- external diagnostics ----
  // The identity, receipt, resolution and verification rules and the state
  // moves are diagnostic_reservation's; these apply them to the journal.

  // Reserves the identity's GPUs under its never-used id, in "reserved".
  result::Status external_reserve(const ordered_json& identity, const std::vector<std::string>& device_ids);
  // Moves the diagnostic to `state`; "returned" instead hands the GPUs back
  // with the Manager's `receipt` through the two-phase terminal write.
  result::Status external_update(const ordered_json& identity, std::string_view state,
                                 const ordered_json* receipt);
  // Settles the diagnostic with a resolution through the two-phase write.
  result::Status external_resolve(const ordered_json& identity, const ordered_json& resolution);
  // Finishes or confirms a terminal write that the pending-return file says
  // may have been cut short, and records the operator's verification. Runs
  // on a Guard opened with the allow-pending flag.
  result::Status reconcile_external_return(const ordered_json& intent, const ordered_json& verification);

  journal::Journal& journal() { return journal_; }
  const journal::Journal& journal() const { return journal_; }
  const std::filesystem::path& pending_path() const { return pending_path_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }
  // The directory holding the three files.
  std::filesystem::path daemon_dir() const { return pending_path_.parent_path(); }

 private:
  Guard(journal::Journal journal, std::filesystem::path pending_path, std::filesystem::path journal_path,
        descriptor::Fd lock);

  journal::Journal journal_;
  std::filesystem::path pending_path_;
  std::filesystem::path journal_path_;
  descriptor::Fd lock_;  // holds the advisory lock while open
};

// Refuses when anything at all (file, link, directory) is at `path`.
result::Status require_no_pending_path(const std::filesystem::path& path);
result::Status require_no_pending_return(const std::filesystem::path& root);

// The JSON value held in the file; "{path}: {cause}" otherwise.
result::Result<ordered_json> read(const std::filesystem::path& path);

// What the pending-return file of `root` holds, for the status: null when
// there is none, the parsed intent, or {"error": text}.
ordered_json pending_intent(const std::filesystem::path& root);

}  // namespace calibration_reservation
