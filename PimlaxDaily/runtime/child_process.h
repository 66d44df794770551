#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "runtime/command_result.h"
#include "runtime/environment.h"

// Polled while a run waits; true asks the child to stop as at a time-out.
using CancelHook = std::function<bool()>;

// How a child is set up. Whatever the choice, no descriptor of this process
// but the three standard streams reaches it, its signal mask is empty and
// every signal has its default action.
struct ChildSetup {
  int outputFd = -1;        // both output streams; -1 keeps this process's own
  bool nullInput = false;   // standard input from /dev/null, else inherited
  bool ownGroup = false;    // a process group of its own, led by the child
  bool ownSession = false;  // a session of its own (so a group too), without a terminal
};

// Starts argv[0] (a path; no search, no shell) with exactly `env`. Returns 0
// or the errno that kept it from starting.
int spawnChild(pid_t& pid, const std::vector<std::string>& argv, const Environment& env,
               const ChildSetup& setup);

// As spawnChild, but runs the open file `program` (a descriptor above 2,
// opened close-on-exec so that the program does not inherit it): the file run
// is the one opened and checked, even if another was renamed over its path
// since. A file that cannot be run fails here (its child reaped).
int spawnChildFile(pid_t& pid, int program, const std::vector<std::string>& argv, const Environment& env,
                   const ChildSetup& setup);

struct RunLimits {
  std::optional<double> timeout;  // seconds; none waits as long as the child runs
  CancelHook cancelled;
  bool nullInput = false;
  // The child leads a group of its own and a stop is sent to the whole group,
  // so that what it started ends too.
  bool ownGroup = false;
  // Called once the child has been reaped (or did not start): before the run
  // returns, or, for a child the run stopped waiting for, later on the thread
  // that reaps it.
  std::function<void()> ended;
};

// The most output a run keeps. The tools' replies are records of a few
// kilobytes to a few megabytes; 16 MiB leaves room for long listings and
// keeps a tool that prints without end from filling memory.
inline constexpr std::size_t largestChildOutput = 16 * 1024 * 1024;

// Runs the child with both output streams on one pipe and blocks until it
// exits, the time-out passes or the hook cancels. Once the child has exited
// the pipe is read for a short grace and then closed: a process the child
// left behind holding the pipe does not hold the run.
//
// Codes: the exit status; for a child ended by a signal, the signal's number;
// -1 when it could not start (with "<argv[0]>: <error>"), did not end in time
// (with "no reply within N s (asked the reader to stop; its exit is not
// confirmed)"), wrote more than the bound ("output longer than 16 MiB (asked
// the reader to stop; its exit is not confirmed)") or was cancelled
// ("cancelled"). A child that overran is asked
// to stop (SIGTERM, no wait) and handed to a detached waiter that drains its
// output and reaps it. Output is UTF-8 with invalid bytes replaced.
CommandResult runChild(const std::vector<std::string>& argv, const Environment& env, const RunLimits& limits);

// As runChild, with the output's bytes as they were read (not decoded) and
// the errno that kept the child from starting in `spawnError` (0 otherwise).
CommandResult runChildBytes(const std::vector<std::string>& argv, const Environment& env,
                            const RunLimits& limits, int& spawnError);
