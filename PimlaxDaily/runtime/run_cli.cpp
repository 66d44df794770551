#include "runtime/run_cli.h"

#include "runtime/child_process.h"

namespace {

constexpr const char* childPath = "/usr/bin:/bin:/usr/sbin:/sbin";

Environment childEnvironment(const DailyCLI& cli, const Environment& given) {
  Environment env = given;
  if (cli.home) {
    const auto it = given.find("PIMLAX_DAILY_HOME");
    const std::optional<std::string> passed =
        it == given.end() ? std::nullopt : std::optional<std::string>(it->second);
    // The caller's own choice of home stands; an unchanged value means "the runner's".
    if (passed == processEnvironmentValue("PIMLAX_DAILY_HOME")) env["PIMLAX_DAILY_HOME"] = *cli.home;
  }
  env["PATH"] = childPath;
  return env;
}

}  // namespace

CommandResult runCLI(const DailyCLI& cli, const std::vector<std::string>& arguments,
                     const Environment& environment, std::optional<double> timeout,
                     const CancelHook& cancelled, std::function<void()> ended) {
  std::vector<std::string> argv{cli.python, "-B", cli.script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  RunLimits limits;
  limits.timeout = timeout;
  limits.cancelled = cancelled;
  limits.ended = std::move(ended);
  // A group of its own: what the tool starts ends with it when it is asked to stop (at its limit,
  // or when the application quits).
  limits.ownGroup = true;
  return runChild(argv, childEnvironment(cli, environment), limits);
}
