// The one way the core starts a child: what the child inherits of this
// process (descriptors, input, process group).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/child_process.h"
#include "runtime/child_runs.h"

namespace {

CommandResult shell(const std::string& script, const RunLimits& limits = {}) {
  return runChild({"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, limits);
}

// "<pid> <state>" of each process of `group` that is not a zombie, read from /proc.
std::vector<std::string> liveMembers(pid_t group) {
  std::vector<std::string> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    long parent = 0;
    long itsGroup = 0;
    if (fields >> state >> parent >> itsGroup && itsGroup == group && state != 'Z')
      live.push_back(entry.path().filename().string() + " " + state);
  }
  return live;
}

TEST(ChildProcess, NoOtherDescriptorIsInherited) {
  // A descriptor another part of the application left inheritable.
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(dup2(opened, 50), 50);
  close(opened);
  const auto got =
      shell("[ -e /proc/$$/fd/50 ] && echo inherited || echo closed; [ -e /proc/$$/fd/2 ] && echo 2");
  close(50);
  EXPECT_EQ(got, (CommandResult{0, "closed\n2\n"}));
}

TEST(ChildProcess, InputAndProcessGroupAsAsked) {
  RunLimits limits;
  limits.nullInput = true;
  limits.ownGroup = true;
  EXPECT_EQ(shell("readlink /proc/$$/fd/0; [ $(ps -o pgid= -p $$) -eq $$ ] && echo leader", limits),
            (CommandResult{0, "/dev/null\nleader\n"}));
  EXPECT_EQ(shell("[ $(ps -o pgid= -p $$) -eq $$ ] || echo member"), (CommandResult{0, "member\n"}));
}

TEST(ChildProcess, AFileStartsFromItsDescriptorAsSetUp) {
  const int program = open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  const int opened = open("/dev/null", O_RDONLY);  // left inheritable
  ASSERT_EQ(dup2(opened, 50), 50);
  close(opened);
  // A signal this thread blocks must not stay blocked in the child.
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  ChildSetup setup;
  setup.outputFd = output[1];
  setup.nullInput = true;
  setup.ownSession = true;
  pid_t pid = -1;
  const std::string script =
      "readlink /proc/$$/fd/0; (cd /proc/$$/fd && echo *); "
      "read -r _ _ _ _ _ session _ < /proc/$$/stat; [ \"$session\" -eq $$ ] && echo leader; "
      "grep SigBlk /proc/$$/status";
  const int error = spawnChildFile(pid, program, {"sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, setup);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(output[1]);
  close(50);
  close(program);
  ASSERT_EQ(error, 0);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
  close(output[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The subshell lists the shell's descriptors: the three streams alone.
  EXPECT_EQ(got, "/dev/null\n0 1 2\nleader\nSigBlk:\t0000000000000000\n");
}

TEST(ChildProcess, AFileThatCannotRunFailsTheStart) {
  const auto folder = std::filesystem::temp_directory_path() / ("child-file-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "text") << "not a program\n";
  const int text = open((folder / "text").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(text, 0);
  pid_t pid = 0;
  EXPECT_EQ(spawnChildFile(pid, text, {"text"}, {}, {}), EACCES);
  EXPECT_EQ(pid, -1);
  // A standard stream is never taken for the program.
  EXPECT_EQ(spawnChildFile(pid, STDIN_FILENO, {"sh"}, {}, {}), EBADF);
  close(text);
  std::filesystem::remove_all(folder);
}

TEST(ChildProcess, AStartFailureNamesTheProgram) {
  EXPECT_EQ(runChild({"/nonexistent/tool"}, {}, {}),
            (CommandResult{-1, "/nonexistent/tool: No such file or directory"}));
}

TEST(ChildProcess, ATimeOutThatIsNoFiniteNumberIsRefusedBeforeTheStart) {
  for (const double timeout :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    RunLimits limits;
    limits.timeout = timeout;
    // The child would leave a mark had it started.
    EXPECT_EQ(shell("echo started", limits),
              (CommandResult{-1, "the time-out is not a finite number of seconds"}))
        << timeout;
  }
}

}  // namespace

// Output is kept up to the bound; past it the run fails with its own text at
// once and the tool is asked to stop, as at a time-out (here it would
// otherwise sleep on).
TEST(ChildProcess, OutputIsBounded) {
  RunLimits limits;
  limits.timeout = 5;
  const auto whole = shell("head -c " + std::to_string(largestChildOutput) + " /dev/zero", limits);
  EXPECT_EQ(whole.code, 0);
  EXPECT_EQ(whole.output.size(), largestChildOutput);
  EXPECT_EQ(
      shell("head -c " + std::to_string(largestChildOutput + 1) + " /dev/zero; exec sleep 30", limits),
      (CommandResult{-1, "output longer than 16 MiB (asked the reader to stop; its exit is not confirmed)"}));
}

// A tool that exits at once but leaves a process holding its output gives its
// own result after a short grace, not a time-out.
TEST(ChildProcess, AToolThatExitedGivesItsResultThoughItsOutputStaysOpen) {
  RunLimits limits;
  limits.timeout = 5;
  for (const bool ownGroup : {false, true}) {
    SCOPED_TRACE(ownGroup ? "own group" : "shared group");
    limits.ownGroup = ownGroup;
    const auto got = shell("sleep 30 & echo $!; exit 4", limits);
    const pid_t left = static_cast<pid_t>(std::atoi(got.output.c_str()));
    if (left > 0) kill(left, SIGKILL);
    EXPECT_EQ(got.code, 4) << got.output;
    EXPECT_GT(left, 0) << got.output;
  }
}

// At quit the runs still going are asked to stop, each with its whole group; one that stays is named.
TEST(ChildProcess, RunsStillGoingAreStoppedAtQuit) {
  RunLimits limits;
  limits.ownGroup = true;
  // Runs of earlier tests in this process may still be reaped; none is left over for long.
  const auto settledBefore = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runningChildren() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return runningChildren() == 0;
  };
  const auto started = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runningChildren() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return runningChildren() == 1;
  };
  ASSERT_TRUE(settledBefore());
  // The leader waits on a child of its own, which a signal to the leader alone would leave behind.
  CommandResult got;
  std::thread waiting([&] { got = shell("sleep 30 & wait", limits); });
  ASSERT_TRUE(started());
  const auto asked = stopRunningChildren(std::chrono::seconds(10));
  EXPECT_EQ(asked.ended, std::vector<std::string>{});
  EXPECT_EQ(asked.left, std::vector<std::string>{});
  waiting.join();
  EXPECT_EQ(got.code, SIGTERM);
  EXPECT_EQ(runningChildren(), 0u);

  // One that ignores the request is ended with its group after the grace, and named. It is asked
  // only once it ignores the request, which it tells by a file.
  const std::string ready = std::filesystem::temp_directory_path() / ("deaf-" + std::to_string(getpid()));
  std::filesystem::remove(ready);
  std::thread deaf([&] { got = shell("trap '' TERM; : > " + ready + "; sleep 30", limits); });
  ASSERT_TRUE(started());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  std::filesystem::remove(ready);
  const auto stopped = stopRunningChildren(std::chrono::milliseconds(0));
  EXPECT_EQ(stopped.left, std::vector<std::string>{});
  ASSERT_EQ(stopped.ended.size(), 1u);
  EXPECT_TRUE(stopped.ended[0].starts_with("/bin/sh -c trap '' TERM; : > " + ready + "; sleep 30 (process "))
      << stopped.ended[0];
  const pid_t group = std::atoi(stopped.ended[0].c_str() + stopped.ended[0].rfind(' ') + 1);
  deaf.join();
  EXPECT_EQ(got.code, SIGKILL);
  // Nothing of its group lives: the sleep that ignored the request too is gone with it (a zombie
  // waiting for init to reap it has ended).
  EXPECT_EQ(liveMembers(group), std::vector<std::string>{});
}

// Where init never reaps (some containers), a member of the group that died after its leader stays
// a zombie; a zombie has ended and is not named as left. This process stands in for that init.
TEST(ChildProcess, AGroupOfZombiesHasEnded) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunLimits limits;
  limits.ownGroup = true;
  CommandResult got;
  // The subshell leaves its sleep orphaned at once, still in the run's group; the file tells it is.
  const std::string ready = std::filesystem::temp_directory_path() / ("orphaned-" + std::to_string(getpid()));
  std::filesystem::remove(ready);
  std::thread waiting([&] { got = shell("(sleep 30 &); : > " + ready + "; sleep 30", limits); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  std::filesystem::remove(ready);
  ASSERT_EQ(runningChildren(), 1u);
  const auto asked = stopRunningChildren(std::chrono::seconds(2));
  waiting.join();
  EXPECT_EQ(asked.ended, std::vector<std::string>{});
  EXPECT_EQ(asked.left, std::vector<std::string>{});
  EXPECT_EQ(got.code, SIGTERM);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A run that overran is still being reaped by its detached waiter while the
// process exits: the waiter must not reach bookkeeping already torn down. The
// test runs itself again as that process, with the allocator's per-thread
// cache off so that a block freed twice is caught whichever thread frees it.
TEST(ChildProcess, AReaperStillRunningAtExitDoesNotCrashIt) {
  if (std::getenv("ZUNOR_EXIT_WITH_A_REAPER")) {
    // Registered before the first run: it runs after the destructors of the
    // runner's statics and holds the exit open until the waiter has reaped.
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
    RunLimits limits;
    limits.timeout = 0.1;
    // Deaf to the stop for a while, so that it outlives the run.
    const auto got = shell("trap '' TERM; sleep 0.3", limits);
    std::exit(got.code == -1 ? 0 : 3);
  }
  RunLimits limits;
  limits.timeout = 60;
  const auto got = runChild(
      {std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=ChildProcess.AReaperStillRunningAtExitDoesNotCrashIt"},
      {{"ZUNOR_EXIT_WITH_A_REAPER", "1"}, {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}}, limits);
  EXPECT_EQ(got.code, 0) << got.output;
}
