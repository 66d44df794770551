#include "runtime/child_runs.h"

#include <csignal>
#include <map>
#include <mutex>
#include <thread>

namespace {

struct NotedRun {
  bool group = false;
  std::string program;
};

// Never destroyed: a detached reaper may still forget its run while the
// process exits, after static destructors have run.
std::mutex& runsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<pid_t, NotedRun>& notedRuns() {
  static auto* runs = new std::map<pid_t, NotedRun>;
  return *runs;
}

}  // namespace

void noteRun(pid_t pid, bool group, std::string program) {
  const std::lock_guard hold(runsLock());
  notedRuns()[pid] = {group, std::move(program)};
}

void forgetRun(pid_t pid) {
  const std::lock_guard hold(runsLock());
  notedRuns().erase(pid);
}

std::size_t runningChildren() {
  const std::lock_guard hold(runsLock());
  return notedRuns().size();
}

StoppedAtQuit stopRunningChildren(std::chrono::milliseconds grace) {
  std::map<pid_t, NotedRun> asked;
  {
    const std::lock_guard hold(runsLock());
    asked = notedRuns();
  }
  for (const auto& [pid, run] : asked) kill(run.group ? -pid : pid, SIGTERM);
  // A run has ended when its child is reaped and, for a group, nothing of the group is left.
  // A pid still noted is not reaped, so it names our child; a group's id stays its own while any
  // of its members lives.
  const auto going = [&](pid_t pid, const NotedRun& run) {
    {
      const std::lock_guard hold(runsLock());
      if (notedRuns().contains(pid)) return true;
    }
    return run.group && kill(-pid, 0) == 0;
  };
  const auto name = [](pid_t pid, const NotedRun& run) {
    return run.program + " (process " + std::to_string(pid) + ")";
  };
  // The runs of `runs` still going once `wait` has passed, or sooner when none is.
  const auto remaining = [&](const std::map<pid_t, NotedRun>& runs, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::map<pid_t, NotedRun> still;
    for (;;) {
      still.clear();
      for (const auto& [pid, run] : runs)
        if (going(pid, run)) still.emplace(pid, run);
      if (still.empty() || std::chrono::steady_clock::now() >= until) return still;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const auto deaf = remaining(asked, grace);
  StoppedAtQuit stopped;
  for (const auto& [pid, run] : deaf) kill(run.group ? -pid : pid, SIGKILL);
  const auto stuck = remaining(deaf, std::chrono::seconds(1));
  for (const auto& [pid, run] : deaf)
    (stuck.contains(pid) ? stopped.left : stopped.ended).push_back(name(pid, run));
  return stopped;
}
