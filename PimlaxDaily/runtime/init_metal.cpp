/*
 * Checks the bundle's script and interpreter, then runs init-metal through runCLI and blocks until
 * it ends or is cancelled. Failed checks come back as code 1 with a text, before any child is
 * started.
 */
#include <filesystem>

#include <unistd.h>

#include "l10n/localized.h"
#include "runtime/daily_cli.h"
#include "runtime/run_cli.h"

namespace fs = std::filesystem;

CommandResult DailyCLI::initMetal(const std::string& home, const std::string& bundle,
                                  const std::optional<std::string>& python, const CancelHook& cancelled) {
  const std::string script = (fs::path(bundle) / "native-hip" / "pimlax_daily.py").string();
  std::error_code ec;
  if (!fs::is_regular_file(script, ec) || access(script.c_str(), R_OK) != 0) {
    return {1, l10n::L("bundle に native-hip/pimlax_daily.py がありません：%@", bundle)};
  }
  const auto bundled = bundledPython(bundle);
  if (!bundled) return {1, bundled.error().description()};
  const std::string interpreter = bundled.value() ? *bundled.value() : python.value_or("/usr/bin/python3");

  Environment environment = processEnvironment();
  environment["PIMLAX_DAILY_HOME"] = home;
  // With no home in the runner, runCLI leaves the PIMLAX_DAILY_HOME set above untouched. No
  // time-out is given.
  return runCLI(DailyCLI{interpreter, script, std::nullopt, false}, {"init-metal", "--bundle", bundle},
                environment, std::nullopt, cancelled);
}
