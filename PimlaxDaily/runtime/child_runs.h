#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

// The children the runner started and has not reaped yet, so that an
// application that quits can ask them to stop rather than leave them behind.

// Noted at the start of a run; `group`: the child leads a process group.
void noteRun(pid_t pid, bool group, std::string program);
// Forgotten once the child is reaped.
void forgetRun(pid_t pid);

// How many runs are noted now.
std::size_t runningChildren();

struct StoppedAtQuit {
  // "<program> (process <pid>)" of each run that outlived the grace and was then ended (SIGKILL
  // to its group when it leads one).
  std::vector<std::string> ended;
  // Each still there even after that (a process that cannot take a signal now).
  std::vector<std::string> left;
};

// Asks every run still going to stop (SIGTERM to its group when it leads one), waits up to
// `grace` for them to end, then ends what remains of them. Only for the application's end: a run
// is never killed at a deadline while the application lives.
StoppedAtQuit stopRunningChildren(std::chrono::milliseconds grace);
