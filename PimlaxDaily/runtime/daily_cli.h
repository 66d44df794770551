#pragma once

#include <optional>
#include <string>

#include "runtime/child_process.h"
#include "runtime/command_result.h"
#include "runtime/daily_error.h"
#include "runtime/environment.h"

// How to run one script of a runtime bundle: interpreter, script, the daily
// home it works on (absent for a one-off run) and whether that home runs on
// the Mac's own GPU only.
struct DailyCLI {
  std::string python;
  std::string script;
  std::optional<std::string> home;
  bool metalOnly = false;

  friend bool operator==(const DailyCLI&, const DailyCLI&) = default;

  // The runner of the daily tool for the daily home that the environment's
  // override (or the default data root) names, read from its config.json.
  static DailyResult<DailyCLI> locate(const std::optional<std::string>& python,
                                      const Environment& environment);

  // The interpreter that the bundle's STAGE.json names under
  // "bundled_python", resolved inside the bundle; absent when none is named.
  static DailyResult<std::optional<std::string>> bundledPython(const std::string& bundle);

  // The control socket that belongs to this runner's daily home.
  std::optional<std::string> daemonSocket() const;

  // Runs the bundle's daily tool once as `init-metal --bundle <bundle>` for a
  // new Mac-GPU-only home; `cancelled` ends the wait as in runCLI.
  static CommandResult initMetal(const std::string& home, const std::string& bundle,
                                 const std::optional<std::string>& python, const CancelHook& cancelled = {});
};
