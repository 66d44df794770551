#include "runtime/child_runs.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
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

// A process's state letter and group from /proc, or nothing once it is gone.
struct RunProcState {
  char state = 0;
  pid_t group = 0;
};

std::optional<RunProcState> runProcState(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields follow its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  RunProcState got;
  long parent = 0;
  long group = 0;
  if (!(fields >> got.state >> parent >> group)) return std::nullopt;
  got.group = static_cast<pid_t>(group);
  return got;
}

// A zombie has ended: it only waits for its parent (or, orphaned, for init, which in a container
// may never reap it) and can take no signal.
bool processLives(pid_t pid) {
  const auto got = runProcState("/proc/" + std::to_string(pid) + "/stat");
  if (!got) return kill(pid, 0) == 0;
  return got->state != 'Z' && got->state != 'X';
}

bool groupLives(pid_t group) {
  std::error_code failed;
  std::filesystem::directory_iterator entries("/proc", failed);
  if (failed) return kill(-group, 0) == 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto got = runProcState(entry.path() / "stat");
    if (got && got->group == group && got->state != 'Z' && got->state != 'X') return true;
  }
  return false;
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
  // A run has ended when its child has and, for a group, no member of the group lives. A pid
  // still noted is not reaped, so it names our child; a group's id stays its own while any of its
  // members, zombies included, is there.
  const auto going = [&](pid_t pid, const NotedRun& run) {
    bool noted = false;
    {
      const std::lock_guard hold(runsLock());
      noted = notedRuns().contains(pid);
    }
    if (noted && processLives(pid)) return true;
    return run.group && groupLives(pid);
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
  // Returns as soon as they are gone; the bound is for a process stuck in the kernel.
  const auto stuck = remaining(deaf, std::chrono::seconds(5));
  for (const auto& [pid, run] : deaf)
    (stuck.contains(pid) ? stopped.left : stopped.ended).push_back(name(pid, run));
  return stopped;
}
