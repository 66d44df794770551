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

// Asks every run still going to stop (SIGTERM to its group when it leads one),
// waits up to `grace` for them to end, and returns "<program> (process <pid>)"
// for each still there then.
std::vector<std::string> stopRunningChildren(std::chrono::milliseconds grace);
