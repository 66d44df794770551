#pragma once
// Worker operations from admission to completion: the run that journals an
// operation and starts its worker process, the stop starter, the thread that
// waits for the worker (and its second stage), the watcher that finishes an
// operation an earlier daemon left in flight, and `finished`, which writes
// the end of every operation and settles its calibration reservation.

#include "base/result.h"
#include "commands/lifecycle.h"
#include "protocol/protocol.h"
#include "state/daemon.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker {

using ordered_json = nlohmann::ordered_json;
using Reply = result::Result<ordered_json, ControlError>;

// Admits and starts one worker operation; the caller holds the daemon mutex
// for the whole call. The reply is {"operation_id", "lane", "op"}.
Reply run_with_configuration(const DaemonHandle& handle, Daemon& daemon, const lifecycle::Lane& lane,
                             std::string_view op, const std::optional<std::string>& model,
                             const std::optional<std::string>& by, const std::vector<std::string>& command,
                             const std::optional<std::vector<std::string>>& then,
                             const std::optional<ordered_json>& configuration);

// Starts a stop of `lane` through the runtime tool; for a torch owner, with
// the script of the serve that started it. Caller holds the daemon mutex.
Reply start(const DaemonHandle& handle, Daemon& daemon, const lifecycle::Lane& lane,
            const std::optional<std::string>& by);

// Whether "new-owner.started.json" in `directory` is a regular file (links
// are not followed).
bool cycle_claimed(const std::filesystem::path& directory);

// Whether a session's "last_unloaded" -> "unload" proves the GPU was let go.
bool checked_calibration_unload(const ordered_json& unload);

// Ends the operation `op_id` with `result` (an exit code or null): op-end
// and state records, the reservation, the warm-reload source, a deferred
// stop, the released instance. Takes the daemon mutex itself.
void finished(const DaemonHandle& handle, const std::string& op_id, const ordered_json& result)
    EXCLUDES(handle->mutex);

// At start-up: the running calibration reservations of this controller,
// provider and boot that a stop of the service left to nobody.
// - One whose "op-start" never reached a journal (the service stopped
//   between reserving and journalling, or both the start and the return
//   after it failed) never spawned a worker: it is returned when no
//   registered controller's journal has its op-start, read under the
//   reservation lock that every admission holds from reserving to
//   journalling.
// - One whose operation has its "op-end" (the service stopped before the
//   completion settled it) is settled as a completion whose worker's exit
//   was not seen: returned when the lane checks stopped, else retained.
// Those still in flight are their watcher's. Failures are said on standard
// error and leave the reservation held; a decided return that cannot be
// written is kept, as `write_kept_settlements` says.
void settle_interrupted_calibrations(Daemon& daemon);

// Writes the calibration returns, retains and recoveries that an end of an
// operation decided and could not write (a full disk, the lock held
// elsewhere past the wait), oldest first. Every request tries them before
// anything else, so a reservation is let go as soon as its record is
// written, and never before. Does not wait for a busy lock; what cannot be
// written stays kept.
void write_kept_settlements(Daemon& daemon);

// A worker process as journalled with its pid: the boot it ran in and its
// start time, so that after a reboot or a reuse of the pid a stranger is not
// taken for it.
struct Process {
  std::int64_t pid = 0;
  std::optional<std::string> boot;
  std::optional<std::uint64_t> start_time;
};

// The "op-pid" fields after "op_id" and "pid" (and "stage"): "boot" and
// "start_time" of the running process, each null when unknown.
void add_identity(ordered_json& fields, std::int64_t pid);
// The identity an "op-pid" record carries.
Process recorded_process(const ordered_json& op_pid);

// Whether the journalled process still runs: it answers signal 0 (EPERM
// counts), it is not a zombie, and neither its boot nor its start time
// differ from the journalled ones.
bool still_running(const Process& process);

// The watcher of an operation left in flight at start-up: polls its process
// once a second and finishes the operation with result null once it is gone
// (at once without a process). Not joined.
void start_watcher(DaemonHandle handle, std::string op_id, std::optional<Process> process);

}  // namespace worker
