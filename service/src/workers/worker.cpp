#include "workers/worker.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "base/threads.h"
#include "observe/facts.h"
#include "platform/device_identity.h"
#include "platform/timing.h"
#include "reservations/calibration_reservation.h"
#include "reservations/gpu_targets.h"
#include "reservations/idle_admission.h"
#include "reservations/reservation_files.h"
#include "reservations/settlement.h"
#include "store/catalog.h"
#include "store/journal.h"
#include "store/session.h"
#include "workers/retirement.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace worker {
namespace {

namespace fs = std::filesystem;
using json_forms::equal;
using json_forms::member;
using protocol::ErrorCode;

constexpr std::string_view kAfterCycle = "--after-gpu-power-cycle";

result::Failure<ControlError> refuse(ErrorCode code, std::string message) {
  return {ControlError{code, std::move(message)}};
}

ordered_json registry_text(std::optional<std::uint64_t> id) {
  if (!id) return nullptr;
  return "0x" + text::hex16(*id);
}

// The session's JSON value; null when the file is absent.
result::Result<ordered_json> read_session(const fs::path& path) {
  auto read = session::read(path);
  if (read.kind == session::ReadResult::Kind::error) return result::fail(read.error);
  return read.session_or_null();
}

// The element after the first `--after-gpu-power-cycle`, when there is one.
std::optional<std::string> after_cycle(const std::vector<std::string>& command) {
  for (std::size_t i = 0; i < command.size(); ++i)
    if (command[i] == kAfterCycle) {
      if (i + 1 < command.size()) return command[i + 1];
      return std::nullopt;
    }
  return std::nullopt;
}

// The same, in a journalled argv whose elements may be anything.
std::optional<std::string> recorded_after_cycle(const ordered_json& argv) {
  if (!argv.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < argv.size(); ++i)
    if (argv[i].is_string() && argv[i].get<std::string>() == kAfterCycle) {
      if (i + 1 < argv.size() && argv[i + 1].is_string()) return argv[i + 1].get<std::string>();
      return std::nullopt;
    }
  return std::nullopt;
}

// One exit status as a result: the code of a normal exit, else null.
ordered_json exit_result(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return nullptr;
}

// Waits for our own child without holding any lock; null when the wait
// itself fails.
ordered_json wait_for(int pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_result(status);
    if (errno != EINTR) return nullptr;
  }
}

// Whether our own child is still running at `deadline`. It is not reaped
// here: `wait_for` does that.
bool overran(int pid, timing::Deadline deadline) {
  using namespace std::chrono_literals;
  // Told of the exit at once where the kernel can; else looked at often.
  const descriptor::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const auto left = deadline - timing::now();
    if (left <= timing::Duration::zero()) return true;
    if (exited) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd watch{exited.get(), POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(std::min<decltype(ms)>(ms, 60000))) > 0) return false;
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid)
      return false;
    timing::sleep_for(std::min<timing::Duration>(left, 20ms));
  }
}

struct Stage {
  DaemonHandle handle;
  std::string op_id;
  fs::path home;
  lifecycle::Child child;
  std::optional<std::vector<std::string>> then;
  fs::path log;
  std::string interpreter;
  std::optional<std::uint64_t> registry;
  // A run that must end within this, counted from its start, and what it
  // runs, for the line that says it did not.
  std::optional<timing::Duration> bound;
  std::string what;
};

// Ends a run past its bound: its process group is killed and reaped, and one
// line naming it goes to the operation's log (which the caller is shown) and
// to standard error.
ordered_json stop_overrun(const Stage& run) {
  (void)::kill(-run.child.pid, SIGKILL);
  ordered_json result = wait_for(run.child.pid);
  lifecycle::wait_for_output(run.child, std::chrono::seconds(2));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*run.bound).count();
  const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  const std::string line = "pimlax-service: " + run.what + " did not end within " + within +
                           "; it was stopped and the operation ends here\n";
  const descriptor::Fd log(::open(run.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (log) (void)!::write(log.get(), line.data(), line.size());
  std::cerr << line;
  return result;
}

// The records of a running operation (its pid, its stages and its
// completion) are kept when the disk refuses them (a full disk): they count
// at once, so the first stage's success and the operation's end are known,
// and are written before the next request is admitted. Said on standard error, since the
// file lags behind until then.
void end_record(Daemon& d, std::string_view kind, ordered_json fields) {
  if (auto error = d.journal.append_or_keep(kind, std::move(fields)))
    std::cerr << "journal: \"" + std::string(kind) + "\" record kept to write later: " + *error + "\n";
}

// A failed operation (a runtime that refused to write over a file it could
// not read) keeps the recorded fingerprint of every file that had changed
// outside the daemon before it started, so doctor still reports the change;
// what the operation itself changed becomes the baseline as usual.
void keep_outside_changes(const Daemon& d, ordered_json& files) {
  const auto& state = d.journal.newest_state();
  if (!d.files_at_op_start || !state) return;
  const auto& recorded = member(*state, "files");
  for (auto& file : files.items())
    if (!equal(member(*d.files_at_op_start, file.key()), member(recorded, file.key())))
      file.value() = member(recorded, file.key());
}

void worker_thread(Stage run) {
  if (run.bound && overran(run.child.pid, timing::now() + *run.bound))
    return finished(run.handle, run.op_id, stop_overrun(run));
  ordered_json result = wait_for(run.child.pid);
  // What it printed last is in its log, or kept, before its end is told; a
  // process it left holding the pipe delays that by a moment at most.
  lifecycle::wait_for_output(run.child, std::chrono::seconds(2));
  if (equal(result, 0) && run.then) {
    const fs::path second_log = run.log.parent_path() / (run.op_id + "-2.log");
    std::optional<lifecycle::Child> second;
    {
      locking::Lock lock(run.handle->mutex);
      Daemon& d = run.handle->daemon;
      end_record(d, "op-stage",
                 {{"op_id", run.op_id}, {"stage", 1}, {"rc", 0}, {"next_log", second_log.string()}});
      auto started = lifecycle::spawn_for(run.home, run.interpreter, *run.then, second_log, run.registry);
      if (started) {
        second = *started;
        ordered_json fields = {{"op_id", run.op_id}, {"pid", started->pid}, {"stage", 2}};
        add_identity(fields, started->pid);
        end_record(d, "op-pid", std::move(fields));
      } else {
        end_record(d, "op-stage", {{"op_id", run.op_id}, {"stage", 2}, {"error", started.error()}});
      }
    }
    result = second ? wait_for(second->pid) : ordered_json(nullptr);
  }
  finished(run.handle, run.op_id, result);
}

// Starts a thread named `name` that is never joined; false when the system
// refuses one. Each caller says what ends its thread.
template <class F>
bool detached(F&& body, std::string_view name, std::string_view what) {
  auto thread = threads::start(name, std::forward<F>(body));
  if (!thread) {
    std::cerr << std::string(what) + " not started: " + thread.error().what() + "\n";
    return false;
  }
  thread->detach();
  return true;
}

bool is_op(const ordered_json& record, std::string_view kind, const std::string& op_id) {
  return equal(member(record, "kind"), ordered_json(kind)) &&
         equal(member(record, "op_id"), ordered_json(op_id));
}

// The parts of `finished` that touch the calibration reservation report
// their first failure and leave the reservation as it was.
void unconfirmed(std::string_view prefix, const std::string& text) {
  std::cerr << std::string(prefix) + text + "\n";
}

// The live reservations retained under no tag whose calibration this
// daemon ran on `lane`: a checked stop of that lane is the evidence that
// releases them (`Guard::returned` still checks controller, provider, boot).
result::Result<std::vector<std::string>> untagged_calibrations(const calibration_reservation::Guard& guard,
                                                               const Daemon& d, const ordered_json& lane) {
  auto live = guard.reservations();
  if (!live) return result::fail(live.error());
  std::vector<std::string> ids;
  for (const auto& held : *live) {
    const auto& id = member(held, "id");
    if (!equal(member(held, "state"), "retained") || !member(held, "active_tag").is_null() ||
        !id.is_string() || equal(member(held, "source"), "external_diagnostic"))
      continue;
    auto mine = d.journal.of_op(id.get<std::string>());
    if (!mine) return result::fail(mine.error());
    for (const auto& record : *mine)
      if (is_op(record, "op-start", id.get<std::string>()) &&
          equal(member(record, "op"), "calibration.run") && equal(member(record, "lane"), lane)) {
        ids.push_back(id.get<std::string>());
        break;
      }
  }
  return ids;
}

using calibration_reservation::Settlement;

constexpr std::string_view kReturnPrefix = "calibration return remains unconfirmed: ";

// Writes one settlement through `guard`.
result::Status write_settlement(calibration_reservation::Guard& guard, const Daemon& d, const Settlement& s) {
  switch (s.kind) {
    case Settlement::Kind::retained:
      return guard.retained(*s.id, s.active_tag);
    case Settlement::Kind::recovered:
      return guard.recovered(s.controller_home, s.active_tag, s.evidence);
    case Settlement::Kind::returned:
      break;
  }
  if (auto returned =
          guard.returned(s.controller_home, s.registry_id, s.boot, s.id, s.active_tag, s.evidence);
      !returned)
    return returned;
  if (s.stopped_lane.is_null()) return {};
  auto untagged = untagged_calibrations(guard, d, s.stopped_lane);
  if (!untagged) return result::fail(untagged.error());
  for (const auto& id : *untagged)
    if (auto released = guard.returned(s.controller_home, s.registry_id, s.boot, id, nullptr, s.evidence);
        !released)
      return released;
  return {};
}

// Writes the kept settlements through `guard`, oldest first; the first that
// cannot be written, and every later one, stay kept. Writing one again is
// harmless: a return or recovery finds its reservation gone, and a failed
// append leaves nothing behind.
std::optional<std::string> write_kept(calibration_reservation::Guard& guard, Daemon& d) {
  auto& kept = d.kept_settlements;
  while (!kept.empty()) {
    if (auto written = write_settlement(guard, d, kept.front()); !written) return written.error();
    kept.erase(kept.begin());
  }
  return std::nullopt;
}

// Keeps what an operation's end decided behind any settlement still kept,
// then writes them all in order, waiting for a busy lock as a return does.
// Whatever cannot be written stays kept for the next request, and the
// reservation stays held until then; the first failure is said with
// `prefix`.
void settle(Daemon& d, std::vector<Settlement> decided, std::string_view prefix) {
  for (auto& s : decided) d.kept_settlements.push_back(std::move(s));
  if (d.kept_settlements.empty()) return;
  auto model_home = catalog::model_home(d.home);
  if (!model_home) return unconfirmed(prefix, model_home.error());
  auto guard = calibration_reservation::Guard::open_for_return(*model_home);
  if (!guard) return unconfirmed(prefix, guard.error());
  if (auto failed = write_kept(*guard, d)) unconfirmed(prefix, *failed);
}

// What an operation's end is decided from: its lane, and the sessions of its
// provider's scope as they are now.
struct Ending {
  const lifecycle::Lane* lane = nullptr;
  fs::path scoped;
  ordered_json home_session;
  ordered_json lane_tag;
  ordered_json lane_session;
};

Ending ending_of(const Daemon& d, const ordered_json& start) {
  Ending e;
  const auto& lane_name = member(start, "lane");
  e.lane = lane_name.is_string() ? lifecycle::lane(lane_name.get<std::string>()) : nullptr;
  std::optional<std::uint64_t> registry;
  if (const auto& text = member(start, "registry_id"); text.is_string())
    if (auto parsed = device_identity::parse_registry_id(text.get<std::string>())) registry = *parsed;
  e.scoped = device_identity::scope_home(d.home, registry);
  e.home_session = lifecycle::load(e.scoped / "session.json");
  if (e.lane) {
    e.lane_session = lifecycle::load(e.scoped / e.lane->session_file);
    e.lane_tag = member(member(e.lane_session, "active"), "tag");
  }
  return e;
}

void settle_reservation(Daemon& d, const ordered_json& start, const std::string& op_id,
                        const ordered_json& result, bool success, const ordered_json& home_session,
                        const ordered_json& lane_tag, const ordered_json& lane_session) {
  const auto op = member(start, "op");
  const bool calibration = op == "calibration.run";
  const auto& last_unloaded = member(home_session, "last_unloaded");
  const auto& unloaded_tag = member(last_unloaded, "tag");

  const bool proof = calibration && !unloaded_tag.is_null() &&
                     !equal(unloaded_tag, member(start, "before_unloaded_tag")) &&
                     checked_calibration_unload(member(last_unloaded, "unload"));
  const bool candidate =
      calibration && !result.is_null()
          ? success || proof || equal(home_session, member(start, "calibration_session_before"))
          : success || proof;
  // A calibration that would be retained under no tag (its worker's exit was
  // not seen, or it left nothing loaded) could never be returned by tag: it
  // is returned now when the lane checks stopped, else by the next checked
  // stop of its lane (below).
  const bool untagged = calibration && lane_tag.is_null();
  bool allowed =
      (candidate || untagged) && lane_tag.is_null() && member(lane_session, "last_error").is_null();
  if (allowed) {
    auto status = d.status();
    allowed = status && equal(member(*status, "state"), "stopped") &&
              equal(member(*status, "registry_id"), member(start, "registry_id"));
  }

  std::vector<Settlement> decided;
  if (allowed) {
    auto boot = facts::boot();
    if (!boot) return unconfirmed(kReturnPrefix, boot.error());
    Settlement returned;
    returned.controller_home = d.home;
    returned.registry_id = member(start, "registry_id");
    returned.boot = *boot;
    if (calibration)
      returned.id = op_id;
    else
      returned.active_tag = member(start, "active_tag");
    returned.evidence = {
        {"operation_id", op_id}, {"last_unloaded", last_unloaded}, {"checked_stopped", true}};
    if (!calibration) returned.stopped_lane = member(start, "lane");
    decided.push_back(std::move(returned));
  } else if (calibration) {
    Settlement retained;
    retained.kind = Settlement::Kind::retained;
    retained.id = op_id;
    retained.active_tag = lane_tag;
    decided.push_back(std::move(retained));
  }
  settle(d, std::move(decided), kReturnPrefix);
}

void recover_after_cycle(Daemon& d, const ordered_json& start, const std::string& op_id,
                         const ordered_json& lane_session) {
  const auto cycle = recorded_after_cycle(member(start, "argv"));
  const bool claimed =
      equal(member(start, "cycle_claimed_at_start"), false) && cycle && cycle_claimed(*cycle);
  const auto& recovers = member(start, "recovers_tag");
  const auto& retired = member(lane_session, "retired");
  if (!(member(start, "op") == "serve" && claimed && !recovers.is_null() &&
        equal(member(member(retired, "active"), "tag"), recovers)))
    return;
  Settlement recovered;
  recovered.kind = Settlement::Kind::recovered;
  recovered.controller_home = d.home;
  recovered.active_tag = recovers;
  recovered.evidence = {{"operation_id", op_id}, {"after_gpu_power_cycle", true}, {"retired", retired}};
  std::vector<Settlement> decided;
  decided.push_back(std::move(recovered));
  settle(d, std::move(decided), "calibration recovery return remains unconfirmed: ");
}

void serve_source(const DaemonHandle& handle, Daemon& d, const ordered_json& started,
                  const std::string& op_id, const lifecycle::Lane* lane, bool first_success,
                  const ordered_json& lane_tag) {
  const auto& source_tag = member(started, "source_tag");
  const auto& source_socket = member(started, "source_socket");
  bool claim = false;
  if (source_socket.is_string()) {
    const fs::path socket = source_socket.get<std::string>();
    struct stat st {};
    claim =
        socket.has_parent_path() && ::stat((socket.parent_path() / "warm-reload.claim").c_str(), &st) == 0;
  }
  if (first_success && !source_tag.is_null()) {
    end_record(d, "consumed", {{"source_tag", source_tag}, {"by", lane_tag}});
    if (source_socket.is_string())
      retirement::start_retire_thread(handle, source_socket.get<std::string>(), source_tag);
  } else if (claim) {
    end_record(d, "source-lost", {{"source_tag", source_tag}, {"op_id", op_id}});
  }

  if (!d.journal.deferred_stop(ordered_json(op_id))) return;
  std::optional<std::string> reason;
  if (first_success && lane) {
    auto selected = d.select();
    if (!selected) {
      reason = selected.error();
    } else if (*selected) {
      reason = **selected;
    } else {
      auto stopping = worker::start(handle, d, *lane, std::nullopt);
      if (!stopping) reason = stopping.error().message;
    }
  } else {
    reason = "serve did not reach ready: nothing to stop";
  }
  if (reason) end_record(d, "stop-dropped", {{"op_id", op_id}, {"reason", *reason}});
}

}  // namespace

bool cycle_claimed(const fs::path& directory) {
  struct stat st {};
  return ::lstat((directory / "new-owner.started.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool checked_calibration_unload(const ordered_json& unload) {
  if (!unload.is_object()) return false;
  if (equal(member(unload, "gpu_family"), "intel-b60")) {
    const auto& generation = member(unload, "owner_generation");
    const bool generation_ok = generation.is_number_integer() &&
                               (generation.is_number_unsigned() ? generation.get<std::uint64_t>() >= 1
                                                                : generation.get<std::int64_t>() >= 1);
    if (!equal(member(unload, "stage"), "llama-intel-unload-released") || !generation_ok ||
        !equal(member(unload, "gpu_reset"), false))
      return false;
    for (const char* key : {"model_unloaded", "contexts_stopped", "dma_completed", "transport_finalized",
                            "process_exit_pending"})
      if (!equal(member(unload, key), true)) return false;
    return true;
  }
  if (unload.empty()) return false;
  for (const auto& [key, value] : unload.items())
    if (!equal(value, true)) return false;
  return true;
}

void settle_interrupted_calibrations(Daemon& d) {
  constexpr std::string_view prefix = kReturnPrefix;
  // A home without a model home, or a model home without a store, holds no
  // reservation; an admission says what is wrong with the home.
  auto model_home = catalog::model_home(d.home);
  if (!model_home) return;
  std::error_code ec;
  if (!fs::exists(*model_home / "daemon" / calibration_reservation::detail::kJournalName, ec)) return;

  std::vector<std::string> ended;  // settled below, once the guard is given back
  {
    auto guard = calibration_reservation::Guard::open_for_return(*model_home);
    if (!guard) return unconfirmed(prefix, guard.error());
    auto live = guard->reservations();
    if (!live) return unconfirmed(prefix, live.error());
    auto boot = facts::boot();
    if (!boot) return unconfirmed(prefix, boot.error());
    const ordered_json registry = registry_text(d.selected_registry_id);

    std::vector<std::string> candidates;
    for (const auto& held : *live) {
      const auto& id = member(held, "id");
      if (!id.is_string() || !equal(member(held, "state"), "running") ||
          equal(member(held, "source"), "external_diagnostic") ||
          !equal(member(held, "controller_home"), ordered_json(d.home.native())) ||
          !equal(member(held, "registry_id"), registry) || !equal(member(held, "boot"), ordered_json(*boot)))
        continue;
      candidates.push_back(id.get<std::string>());
    }
    if (candidates.empty()) return;

    // Every journal that may hold the run, each asked through its index:
    // this daemon's own, and every controller registered with the store. One
    // that cannot be read leaves all held.
    std::vector<const journal::Journal*> others;
    for (const auto& record : guard->journal().records()) {
      if (!equal(member(record, "kind"), "calibration-controller")) continue;
      const auto& path = member(record, "journal_path");
      if (!path.is_string()) return unconfirmed(prefix, "invalid controller journal path");
      auto other = d.other_journals.at(path.get<std::string>(), d.journal);
      if (!other) return unconfirmed(prefix, other.error());
      if (*other != &d.journal) others.push_back(*other);
    }
    for (const auto& id : candidates) {
      const ordered_json op_id = id;
      if (d.journal.names("op-start", op_id)) {
        // Still in flight: its watcher settles it when its worker is gone.
        if (d.journal.names("op-end", op_id)) ended.push_back(id);
        continue;
      }
      if (std::any_of(others.begin(), others.end(),
                      [&](const journal::Journal* other) { return other->names("op-start", op_id); }))
        continue;
      Settlement returned;
      returned.controller_home = d.home;
      returned.registry_id = registry;
      returned.boot = *boot;
      returned.id = id;
      returned.evidence = {{"spawned", false}, {"error", "its op-start was never journalled"}};
      d.kept_settlements.push_back(std::move(returned));
    }
    if (auto failed = write_kept(*guard, d)) return unconfirmed(prefix, *failed);
  }

  // Settled as a completion whose worker's exit was not seen: returned only
  // on a lane that checks stopped, else retained under the lane's tag.
  for (const auto& id : ended) {
    auto mine = d.journal.of_op(id);
    if (!mine) {
      unconfirmed(prefix, mine.error());
      continue;
    }
    for (const auto& record : *mine)
      if (is_op(record, "op-start", id)) {
        const ordered_json start = record;
        const Ending ending = ending_of(d, start);
        settle_reservation(d, start, id, nullptr, false, ending.home_session, ending.lane_tag,
                           ending.lane_session);
        break;
      }
  }
}

void write_kept_settlements(Daemon& d) {
  if (d.kept_settlements.empty()) return;
  auto model_home = catalog::model_home(d.home);
  if (!model_home) return;
  // Not waiting: a lock held elsewhere is tried again at the next request.
  auto guard = calibration_reservation::Guard::open_with_pending(*model_home, false);
  if (!guard) return;
  if (!write_kept(*guard, d)) std::cerr << "calibration reservation: kept records written\n";
}

void add_identity(ordered_json& fields, std::int64_t pid) {
  auto boot = facts::boot();
  fields["boot"] = boot ? ordered_json(*boot) : ordered_json(nullptr);
  auto stat = facts::process_stat(pid);
  fields["start_time"] = stat ? ordered_json(stat->start_time) : ordered_json(nullptr);
}

Process recorded_process(const ordered_json& op_pid) {
  Process p;
  const auto& pid = member(op_pid, "pid");
  if (pid.is_number_integer() && !(pid.is_number_unsigned() && pid.get<std::uint64_t>() > INT64_MAX))
    p.pid = pid.get<std::int64_t>();
  const auto& boot = member(op_pid, "boot");
  if (boot.is_string()) p.boot = boot.get<std::string>();
  const auto& start_time = member(op_pid, "start_time");
  if (start_time.is_number_unsigned()) p.start_time = start_time.get<std::uint64_t>();
  return p;
}

bool still_running(const Process& process) {
  if (process.pid < 1 || process.pid > INT32_MAX) return false;
  // EPERM: the process exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno != EPERM) return false;
  if (process.boot) {
    auto boot = facts::boot();
    if (boot && *boot != *process.boot) return false;
  }
  auto stat = facts::process_stat(process.pid);
  if (!stat) return true;
  // A zombie has ended; only its parent's wait is missing, and after a
  // restart that parent was the previous daemon.
  if (stat->state == 'Z' || stat->state == 'X') return false;
  if (process.start_time && stat->start_time != *process.start_time) return false;
  return true;
}

void start_watcher(DaemonHandle handle, std::string op_id, std::optional<Process> process) {
  detached(
      [handle = std::move(handle), op_id = std::move(op_id), process = std::move(process)] {
        if (process && process->pid >= 1)
          while (still_running(*process)) std::this_thread::sleep_for(std::chrono::seconds(1));
        finished(handle, op_id, nullptr);
      },
      // Ends when the watched process does.
      "op-watcher", "operation watcher");
}

Reply run_with_configuration(const DaemonHandle& handle, Daemon& d, const lifecycle::Lane& lane,
                             std::string_view op, const std::optional<std::string>& model,
                             const std::optional<std::string>& by, const std::vector<std::string>& command,
                             const std::optional<std::vector<std::string>>& then,
                             const std::optional<ordered_json>& configuration) {
  const fs::path scoped = device_identity::scope_home(d.home, d.selected_registry_id);
  auto home_session = read_session(scoped / "session.json");
  if (!home_session) return refuse(ErrorCode::NOT_READY, home_session.error());

  const std::string op_id = d.epoch + "-" + std::to_string(d.journal.size() + 1);
  const bool guarded = op == "calibration.run" || op == "metal.start" || op == "serve";
  const bool calibration = op == "calibration.run";

  // The admission lock, held until this function returns.
  std::optional<calibration_reservation::Guard> guard;
  if (guarded) {
    auto model_home = catalog::model_home(d.home);
    if (!model_home) return refuse(ErrorCode::NOT_READY, model_home.error());
    auto opened = calibration_reservation::Guard::open_with_pending(*model_home, false);
    if (!opened) return refuse(ErrorCode::NOT_READY, opened.error());
    guard.emplace(std::move(opened).value());
  }

  ordered_json lane_session;
  if (lane.session_file == "session.json") {
    lane_session = *home_session;
  } else {
    auto read = read_session(scoped / lane.session_file);
    if (!read) return refuse(ErrorCode::NOT_READY, read.error());
    lane_session = std::move(read).value();
  }
  const ordered_json active_tag = member(member(lane_session, "active"), "tag");

  const auto cycle_dir = after_cycle(command);
  ordered_json recovers_tag = nullptr;
  if (op == "serve" && cycle_dir) {
    if (!active_tag.is_null())
      recovers_tag = active_tag;
    else if (lane.session_file == "session.json")
      recovers_tag = member(member(member(*home_session, "retired"), "active"), "tag");
  }
  const ordered_json claimed_at_start =
      cycle_dir ? ordered_json(cycle_claimed(*cycle_dir)) : ordered_json(nullptr);

  std::vector<std::string> device_ids;
  if (guarded) {
    auto registered = guard->register_controller(d.daemon_dir / "journal.jsonl");
    if (!registered) return refuse(ErrorCode::NOT_READY, registered.error());
    auto registry = d.live_registry();
    if (!registry) return refuse(ErrorCode::NOT_READY, registry.error());

    if (op == "metal.start") {
      device_ids = {"metal:builtin"};
    } else if (op == "serve" && lane.name != "llm") {
      auto id = device_identity::placement_device_id(*registry, d.selected_registry_id);
      if (!id) return refuse(ErrorCode::NOT_READY, id.error());
      device_ids = {*id};
    } else {
      auto model_home = catalog::model_home(d.home);
      if (!model_home) return refuse(ErrorCode::NOT_READY, model_home.error());
      if (!model) return refuse(ErrorCode::INVALID_REQUEST, "model required");
      auto targets = calibration_reservation::targets(*model_home, *model, command, d.selected_registry_id,
                                                      *registry, calibration);
      if (!targets) return refuse(ErrorCode::NOT_READY, targets.error());
      device_ids = std::move(targets).value();
    }

    auto available = guard->require_available_except(device_ids, recovers_tag);
    if (!available) return refuse(ErrorCode::OPERATION_IN_PROGRESS, available.error());
    auto model_home = catalog::model_home(d.home);
    if (!model_home) return refuse(ErrorCode::NOT_READY, model_home.error());
    const calibration_reservation::Journals journals{d.journal, d.other_journals};
    auto idle = calibration_reservation::require_idle_except(*model_home, device_ids, *registry, recovers_tag,
                                                             &journals);
    // A file that cannot be read says nothing of another operation.
    if (!idle)
      return refuse(idle.error().unreadable ? ErrorCode::NOT_READY : ErrorCode::OPERATION_IN_PROGRESS,
                    idle.error().text);

    if (calibration) {
      auto boot = facts::boot();
      if (!boot) return refuse(ErrorCode::NOT_READY, boot.error());
      auto reserved = guard->reserve(op_id, device_ids, d.home, registry_text(d.selected_registry_id), *boot);
      if (!reserved) return refuse(ErrorCode::NOT_READY, reserved.error());
    }
  }

  const fs::path log = d.daemon_dir / "ops" / (op_id + ".log");
  const auto& last_unloaded = member(*home_session, "last_unloaded");
  const bool serve = op == "serve";
  ordered_json record = {
      {"op_id", op_id},
      {"lane", lane.name},
      {"op", op},
      {"model", model ? ordered_json(*model) : ordered_json(nullptr)},
      {"by", by ? ordered_json(*by) : ordered_json(nullptr)},
      {"argv", command},
      {"then", then ? ordered_json(*then) : ordered_json(nullptr)},
      {"configuration", configuration ? *configuration : ordered_json(nullptr)},
      {"source_tag", serve ? member(last_unloaded, "tag") : ordered_json(nullptr)},
      {"source_socket", serve ? member(last_unloaded, "socket") : ordered_json(nullptr)},
      {"active_tag", active_tag},
      {"log", log.string()},
      {"device_ids", device_ids},
      {"recovers_tag", recovers_tag},
      {"cycle_claimed_at_start", claimed_at_start},
      {"load_admission_schema", guarded ? ordered_json(1) : ordered_json(nullptr)},
      {"before_unloaded_tag", member(last_unloaded, "tag")},
      {"calibration_session_before", calibration ? *home_session : ordered_json(nullptr)},
      {"registry_id", registry_text(d.selected_registry_id)},
  };
  // A calibration that never started hands its reserved devices back, with
  // the reason, rather than holding them for an operation nobody will end.
  // Kept when it cannot be written now, like any checked return.
  auto unreserve = [&](const std::string& error) -> std::optional<std::string> {
    if (!guarded || !calibration) return std::nullopt;
    auto boot = facts::boot();
    if (!boot) return boot.error();
    Settlement returned;
    returned.controller_home = d.home;
    returned.registry_id = registry_text(d.selected_registry_id);
    returned.boot = *boot;
    returned.id = op_id;
    returned.evidence = {{"spawned", false}, {"error", error}};
    d.kept_settlements.push_back(std::move(returned));
    return write_kept(*guard, d);
  };

  d.files_at_op_start = journal::watched_fingerprints(d.home);
  auto appended = d.journal.append("op-start", std::move(record));
  if (!appended) {
    if (auto failed = unreserve(appended.error()))
      std::cerr << "calibration return remains unconfirmed: " + *failed + "\n";
    return refuse(ErrorCode::NOT_READY, appended.error());
  }

  const std::string interpreter = lifecycle::python(d.home, lane, d.python);
  // A load or calibration leaves processes behind that may write to it: their
  // output goes straight to the file, which outlives the service.
  auto child = lifecycle::spawn_for(d.home, interpreter, command, log, d.selected_registry_id, !guarded);
  if (!child) {
    // The start was journalled: its end is too, or kept, so that the
    // operation that never ran does not stay in progress.
    const std::string& error = child.error();
    end_record(d, "op-end", {{"op_id", op_id}, {"rc", nullptr}, {"error", error}});
    if (auto failed = unreserve(error)) return refuse(ErrorCode::NOT_READY, *failed);
    return refuse(ErrorCode::NOT_READY, error);
  }

  // From here on the operation runs, and the reply says so: a pid the disk
  // refuses (a full one) is kept to write later like its stages and end.
  ordered_json pid_fields = {{"op_id", op_id}, {"pid", child->pid}};
  add_identity(pid_fields, child->pid);
  end_record(d, "op-pid", std::move(pid_fields));

  // Waited for whatever became of its records: otherwise the child stays a
  // zombie and the operation never ends.
  // A settings change only edits files: a tool that does not end soon waits
  // on something that will not answer (a lock held elsewhere), and would hold
  // every other operation off for as long.
  Stage stage{handle,       op_id, d.home, *child, then, log, interpreter, d.selected_registry_id,
              std::nullopt, {}};
  if (op == "settings.set") {
    stage.bound = timing::limit(timing::Limit::tool_run);
    stage.what = "the runtime tool (" + fs::path(command.empty() ? "" : command[0]).filename().string() +
                 (command.size() > 1 ? " " + command[1] : "") + ")";
  }
  detached([run = std::move(stage)]() mutable { worker_thread(std::move(run)); }, "op-worker",
           "worker thread");  // ends when the child has been waited for

  return ordered_json{{"operation_id", op_id}, {"lane", lane.name}, {"op", op}};
}

Reply start(const DaemonHandle& handle, Daemon& d, const lifecycle::Lane& lane,
            const std::optional<std::string>& by) {
  std::optional<std::vector<std::string>> command;
  if (lane.name == "torch") {
    const fs::path scoped = device_identity::scope_home(d.home, d.selected_registry_id);
    auto session = read_session(scoped / lane.session_file);
    if (!session) return refuse(ErrorCode::NOT_READY, session.error());
    const auto& tag = member(member(*session, "active"), "tag");
    if (!tag.is_null()) {
      std::optional<ordered_json> serve_start;
      std::optional<std::string> unreadable;
      auto walked = d.journal.newest_first("op-end", [&](const ordered_json& end) {
        const auto& op_id = member(end, "op_id");
        if (!equal(member(end, "active_tag"), tag) || !op_id.is_string()) return true;
        auto mine = d.journal.of_op(op_id.get<std::string>());
        if (!mine) {
          unreadable = mine.error();
          return false;
        }
        for (const auto& record : *mine)
          if (equal(member(record, "kind"), "op-start") &&
              equal(member(record, "lane"), ordered_json(lane.name)) &&
              equal(member(record, "op"), "serve")) {
            serve_start = record;
            break;
          }
        return !serve_start;
      });
      if (!walked) unreadable = walked.error();
      if (unreadable) return refuse(ErrorCode::NOT_READY, *unreadable);
      if (serve_start) {
        const auto& argv = member(*serve_start, "argv");
        if (!argv.is_array() || argv.empty() || !argv[0].is_string())
          return refuse(ErrorCode::NOT_READY, "started serve has no argv");
        const std::string script = argv[0].get<std::string>();
        std::error_code ec;
        if (!fs::is_regular_file(script, ec))
          return refuse(ErrorCode::NOT_READY,
                        script + ": the bundle that started the active owner is gone; nothing stopped");
        std::vector<std::string> stop{script};
        if (!member(*session, "comfy").is_null()) stop.push_back("comfy");
        stop.push_back("stop");
        command = lifecycle::daily_selection_argv(stop, d.selected_registry_id);
      } else if (!member(*session, "vllm").is_null()) {
        return refuse(
            ErrorCode::NOT_READY,
            "this vLLM owner was not started by this daemon: its bundle is unknown, nothing stopped");
      }
    }
  }
  if (!command) {
    lifecycle::LoadRequest request;
    request.op = "stop";
    request.registry = d.selected_registry_id;
    auto argv = lifecycle::argv_for_load(d.home, lane, request);
    if (!argv) return refuse(ErrorCode::MODEL_NOT_FOUND, argv.error());
    command = std::move(argv).value();
  }
  return run_with_configuration(handle, d, lane, "stop", std::nullopt, by, *command, std::nullopt,
                                std::nullopt);
}

void finished(const DaemonHandle& handle, const std::string& op_id, const ordered_json& result) {
  locking::Lock lock(handle->mutex);
  Daemon& d = handle->daemon;

  // The operation's own records. The one ending is the one in flight, kept
  // at hand, so an unreadable journal still lets it end.
  std::vector<ordered_json> mine;
  if (auto read = d.journal.of_op(op_id)) {
    mine = std::move(read).value();
  } else {
    std::cerr << "pimlax-service: " << read.error() << std::endl;
    if (auto running = d.journal.in_flight();
        running && equal(member(*running, "op_id"), ordered_json(op_id)))
      mine.push_back(*running);
  }
  ordered_json start;
  bool found = false;
  for (const auto& record : mine)
    if (is_op(record, "op-start", op_id)) {
      start = record;
      found = true;
      break;
    }
  if (!found) return;

  const Ending ending = ending_of(d, start);
  const lifecycle::Lane* lane = ending.lane;
  const ordered_json& home_session = ending.home_session;
  const ordered_json& lane_tag = ending.lane_tag;
  const auto& last_unloaded = member(home_session, "last_unloaded");

  end_record(d, "op-end",
             {{"op_id", op_id},
              {"rc", result},
              {"active_tag", lane_tag},
              {"last_unloaded_tag", member(last_unloaded, "tag")}});
  ordered_json files = journal::watched_fingerprints(d.home);
  if (!equal(result, 0)) keep_outside_changes(d, files);
  d.files_at_op_start.reset();
  end_record(d, "state", {{"files", std::move(files)}});

  const ordered_json lane_session =
      lane ? lifecycle::load(ending.scoped / lane->session_file) : ordered_json(nullptr);

  const auto op = member(start, "op");
  const bool one_stage = member(start, "then").is_null();
  bool success = false;
  bool first_success = false;
  if (equal(result, 0)) {
    success = first_success = true;
  } else if (one_stage && !result.is_null()) {
    success = first_success = false;
  } else if (one_stage) {
    if (op == "stop")
      success = lane_tag.is_null() && !member(start, "active_tag").is_null() &&
                equal(member(last_unloaded, "tag"), member(start, "active_tag"));
    else if (op == "serve")
      success = !lane_tag.is_null() && member(lane_session, "last_error").is_null();
    first_success = success;
  } else {
    for (const auto& record : mine)
      if (is_op(record, "op-stage", op_id) && equal(member(record, "stage"), 1) &&
          equal(member(record, "rc"), 0)) {
        first_success = true;
        break;
      }
  }

  if (op == "stop" || op == "calibration.run")
    settle_reservation(d, start, op_id, result, success, home_session, lane_tag, lane_session);
  recover_after_cycle(d, start, op_id, lane_session);
  if (op == "serve") serve_source(handle, d, start, op_id, lane, first_success, lane_tag);

  if (op == "stop" && success) {
    auto boot = facts::boot();
    ordered_json source = {{"lane", member(start, "lane")},
                           {"tag", member(last_unloaded, "tag")},
                           {"evidence", member(last_unloaded, "evidence")},
                           {"socket", member(last_unloaded, "socket")},
                           {"boot", boot ? ordered_json(*boot) : ordered_json(nullptr)}};
    if (!boot) source["boot_error"] = boot.error();
    end_record(d, "source", std::move(source));
  }
}

}  // namespace worker
