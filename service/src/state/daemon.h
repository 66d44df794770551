#pragma once
// The daemon's one piece of state. In serve mode it lives behind the one
// mutex that every thread shares (SharedDaemon, which says what runs under
// it); nothing reaches it otherwise.
//
// The record keeps the module's name `Daemon` in the global namespace: a
// namespace called `daemon` would clash with the C library's daemon().

#include "base/locking.h"
#include "base/result.h"
#include "observe/metal_observation.h"
#include "protocol/protocol.h"
#include "reservations/settlement.h"
#include "store/journal.h"
#include "store/journal_indexes.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace facts {
struct Observation;
}

struct Daemon {
  using ordered_json = nlohmann::ordered_json;
  // The machine observation for one lane: host profile, the lane's "active"
  // value and the selected registry id.
  using ObserveFn = std::function<facts::Observation(const ordered_json& profile, const ordered_json& active,
                                                     std::optional<std::uint64_t> registry_id)>;
  // The device-registry text, or why it could not be read.
  using LiveRegistryFn = std::function<result::Result<std::string>()>;

  std::optional<std::uint64_t> registry_id;
  std::optional<std::uint64_t> selected_registry_id;
  std::filesystem::path home;
  std::filesystem::path daemon_dir;
  std::string python;
  std::string epoch;
  journal::Journal journal;
  std::optional<std::filesystem::path> repo;
  std::optional<std::pair<std::string, ordered_json>> last_observed;
  metal_observation::Cache metal_cache;
  ObserveFn observe;
  LiveRegistryFn live_registry;
  std::uint64_t revision = 0;
  // The other controllers' operation journals, as admissions read them.
  journal::Indexes other_journals;
  // Calibration returns, retains and recoveries decided and not yet written,
  // oldest first (worker::write_kept_settlements).
  std::vector<calibration_reservation::Settlement> kept_settlements;
  // The watched files' fingerprints as the operation in flight started: a
  // failed one must not make what changed outside before it the baseline.
  std::optional<ordered_json> files_at_op_start;

  // "e{start seconds}-{pid}".
  static std::string make_epoch(std::uint64_t start_seconds, long pid);

  // The status record; moves `revision` when the observed state changed.
  result::Result<ordered_json> status();

  // Which provider's per-device lanes the status describes: sets
  // `selected_registry_id`. A board whose GPU cannot be selected is not an
  // error: the refusal text comes back for the status to show.
  result::Result<std::optional<std::string>> select();

  // Whether "device_selection" in <home>/config.json asks for board
  // selection.
  static result::Result<bool> board(const std::filesystem::path& home);

  // The stale-state check of mutating ops: the fresh status when the
  // request's expected epoch and revision match, else STALE_STATE (or
  // NOT_READY when no status can be computed).
  result::Result<ordered_json, ControlError> fresh(const protocol::Request& request);
};

// Copies the driver-extension identity a lane session pinned ("dext_pin" of
// its "active") into the host profile, so that the observation checks the
// extension against what the session was loaded with.
void pin_session_dext(nlohmann::ordered_json& profile, const nlohmann::ordered_json& active);

// Whether the GPU was registered anew since its last healthy unload: the
// registry id recorded with the unload's evidence differs from the one
// observed now.
bool registration_changed(const nlohmann::ordered_json& last_unloaded, const facts::Observation& observation);

// The daemon's shared state: the record and the one mutex every thread takes
// to reach it. Ops that start a worker hand the thread its own reference,
// taken from the request's shared record.
//
// `mutex` guards `daemon`, every field of the record: the journal (and the
// appends to its file), the revision and the state it was computed from, the
// registry ids, the observation caches. Holding it also serializes what the
// ops do to the daily home and the daemon directory, so that a status and the
// stale-state check see the files no op is halfway through changing.
//
// Who holds it: the request handler for the whole of an op's body (a read
// adapter's body gives it back before its reader child runs); a worker
// thread while it journals a stage and starts the next child, and when its
// operation ends; the broker retirement thread for one journal append;
// startup, briefly.
//
// What may run while it is held: the machine observation of a status (and of
// the stale-state check of every mutating op): host tools of up to 5 s each,
// a lane's endpoint and owner probes within one 5-s window, in Metal-only
// mode the Metal observation child of up to 20 s unless a report of the last
// 2 s is kept; starting (never waiting for) a worker child; journal appends
// with their fsync. Never a worker child's wait, a reader child, a broker's
// retirement or a socket exchange with a client. The one lock taken inside
// it is the agent endpoint's pairing-store lock (pairing ops); nothing takes
// this mutex while holding that one.
struct SharedDaemon : std::enable_shared_from_this<SharedDaemon> {
  explicit SharedDaemon(Daemon state) : daemon(std::move(state)) {}
  locking::Mutex mutex;
  Daemon daemon GUARDED_BY(mutex);
};

using DaemonHandle = std::shared_ptr<SharedDaemon>;
