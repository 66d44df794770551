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

std::vector<std::string> stopRunningChildren(std::chrono::milliseconds grace) {
  std::map<pid_t, NotedRun> asked;
  {
    const std::lock_guard hold(runsLock());
    asked = notedRuns();
  }
  for (const auto& [pid, run] : asked) kill(run.group ? -pid : pid, SIGTERM);
  // A run has ended when its child is reaped and, for a group, nothing of the group is left.
  const auto going = [&](pid_t pid, const NotedRun& run) {
    {
      const std::lock_guard hold(runsLock());
      if (notedRuns().contains(pid)) return true;
    }
    return run.group && kill(-pid, 0) == 0;
  };
  const auto until = std::chrono::steady_clock::now() + grace;
  std::vector<std::string> left;
  for (;;) {
    left.clear();
    for (const auto& [pid, run] : asked)
      if (going(pid, run)) left.push_back(run.program + " (process " + std::to_string(pid) + ")");
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
