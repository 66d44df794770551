#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/child_process.h"
#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"

// Runs `<python> -B <script> <arguments...>` with exactly the given
// environment (PATH fixed to the system folders; PIMLAX_DAILY_HOME set to the
// runner's home unless the caller changed it from this process's own value),
// standard output and standard error merged into one text, and blocks until
// the child ends or the time-out (seconds) runs out.
//
// Codes: the child's exit status; for a child ended by a signal, the signal's
// number (as the platform the tool was written for reports it); -1 when it
// could not start, did not finish in time, or was cancelled. A child that
// overran is asked to stop (SIGTERM, no wait) and handed to a detached waiter
// that drains its output and reaps it, so none is left as a zombie. `ended`
// is called once the child has been reaped (RunLimits::ended).
CommandResult runCLI(const DailyCLI& cli, const std::vector<std::string>& arguments,
                     const Environment& environment, std::optional<double> timeout = std::nullopt,
                     const CancelHook& cancelled = {}, std::function<void()> ended = {});
