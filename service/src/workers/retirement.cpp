/*
 * Shuts down an unloaded broker process that has been left behind by a reload, and reports the pid
 * it stopped. A detached thread first checks for a claim file beside the broker's socket and asks
 * the broker for its state, then finds the process in the ps listing by its command line. It
 * signals the process only while it has no children, and the callback runs only after the process
 * has been seen to exit. One deadline is shared by all of these steps.
 */
#include "workers/retirement.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "base/threads.h"
#include "observe/probes.h"
#include "platform/reads.h"
#include "platform/timing.h"
#include "state/daemon.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <system_error>
#include <thread>

namespace retirement {
namespace {

// Signal 0 only tests for existence. EPERM means that the process exists but belongs to someone
// else, so it counts as alive, as does one that has exited but is not yet reaped.
bool alive(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool signal_pid(std::int64_t pid, int sig) {
  // A pid beyond the kernel's range could only name a process group by
  // truncation; such a line is never signalled.
  if (pid < 1 || pid > 2147483647) return false;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace

// Tests the process before the clock, so a pid already gone gives true even when the deadline has
// passed. The wait ends at the deadline or after the exit_wait limit, whichever comes first, and
// the last sleep is shortened to fit.
bool exited_until(std::int64_t pid, Deadline deadline) {
  if (pid <= 0) return true;
  if (pid > 2147483647) return true;  // no such process can exist
  const auto end = std::min(deadline, Clock::now() + timing::limit(timing::Limit::exit_wait));
  while (alive(pid)) {
    const auto now = Clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, EXIT_POLL));
  }
  return true;
}

// Sends no signal: it only asks for the owner's status, and any state other than the string
// "unloaded" means the broker must be left alone.
bool retire_until(const std::filesystem::path& socket, Deadline deadline) {
  const auto reply = probes::owner_status_until(socket, deadline);
  const auto& state = json_forms::member(reply, "state");
  return state.is_string() && state.get_ref<const std::string&>() == "unloaded";
}

// With the state directory "/run/a", a command holding "--state-dir /run/a --x" matches and one
// holding "--state-dir /run/ab --x" does not.
bool broker_command(std::string_view command, std::string_view state_dir) {
  const bool broker = command.find("resident_owner.py serve") != std::string_view::npos ||
                      command.find("pimlax-broker serve") != std::string_view::npos;
  // The blank after the directory keeps a longer directory with the same
  // prefix from matching.
  const std::string option = "--state-dir " + std::string(state_dir) + " ";
  return broker && command.find(option) != std::string_view::npos;
}

// An empty result means that no process was picked; {false, pid} means that a matching broker was
// found but not seen to exit.
Retirement retire_broker(const std::filesystem::path& source_socket) {
  const auto deadline = Clock::now() + RETIRE_BUDGET;
  const auto state_dir = source_socket.parent_path();
  if (state_dir.empty()) return {};
  struct stat st;
  if (::stat((state_dir / "warm-reload.claim").c_str(), &st) != 0) return {};
  if (!retire_until(source_socket, deadline)) return {};

  reads::Command ps("/bin/ps");
  ps.arg("-ww").arg("-axo").arg("pid=,command=");
  const auto listing = reads::host_text_until(ps, deadline);
  if (!listing) return {};

  const std::string& text = listing.value();
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    std::string_view line(text.data() + pos, (eol == std::string::npos ? text.size() : eol) - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // ps pads pids on the left. Without the trim, the first blank of "  512 cmd" would be the
    // padding and the line would be skipped; with it, the split gives "512" and "cmd".
    line = trim_blanks(line);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const auto pid = text::signed_decimal(line.substr(0, blank));
    if (!pid || !broker_command(line.substr(blank + 1), state_dir.native())) continue;

    // The first matching line decides.
    if (!probes::childless_until(*pid, deadline)) return {false, *pid};
    if (Clock::now() >= deadline || !signal_pid(*pid, SIGINT)) return {false, *pid};
    if (exited_until(*pid, deadline)) return {true, *pid};
    // The broker may have taken up work while the first wait ran, so both conditions are asked
    // again before the stronger signal. If that wait used up the whole budget, no SIGTERM is sent.
    if (probes::childless_until(*pid, deadline) && retire_until(source_socket, deadline) &&
        Clock::now() < deadline && signal_pid(*pid, SIGTERM) && exited_until(*pid, deadline))
      return {true, *pid};
    return {false, *pid};
  }
  return {};
}

// `record` runs on the new thread, possibly long after this call returns, so whatever it captures
// must be owned by it.
void start_retire_thread(std::string source_socket, std::function<void(const Retirement&)> record) {
  auto retiring =
      threads::start("broker-retire", [socket = std::move(source_socket), record = std::move(record)] {
        const auto outcome = retire_broker(socket);
        if (outcome.retired) record(outcome);
      });
  if (!retiring) {
    // The old broker then stays; say so rather than lose it silently.
    std::cerr << std::string("broker retirement not started: ") + retiring.error().what() + "\n";
    return;
  }
  // Detached: retire_broker ends by its own deadline, whatever the broker does.
  retiring->detach();
}

void start_retire_thread(std::shared_ptr<SharedDaemon> daemon, std::string source_socket,
                         const nlohmann::ordered_json& source_tag) {
  // The shared pointer keeps the daemon alive until the thread is done, and the tag is copied
  // because the caller's reference may be gone by then.
  start_retire_thread(std::move(source_socket), [daemon = std::move(daemon),
                                                 tag = source_tag](const Retirement& r) {
    // Taken only once the broker has exited, so the daemon's mutex is not held during the waits.
    locking::Lock lock(daemon->mutex);
    auto appended = daemon->daemon.journal.append("broker-retired", {{"source_tag", tag}, {"pid", r.pid}});
    // No request waits on this detached thread: the log is the only
    // place left to say that the record was lost.
    if (!appended) std::cerr << "broker-retired not journalled: " + appended.error() + "\n";
  });
}

}  // namespace retirement
