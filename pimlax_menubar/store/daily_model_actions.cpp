/*
 * Runs tool command lines and daemon operations for the model, one titled run at a time. A run is
 * refused while statusState_->command_ is set; otherwise its title goes there and its steps go to
 * the executor in order, up to the first that fails. Each step's result comes back as a log entry
 * that is queued to the model as progress. The closing callback clears the command, writes the
 * final output, asks for a refresh and only then tells the caller, who may therefore start another
 * run.
 */
#include <QTimer>

#include <filesystem>

#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "store/action_log.h"
#include "store/controller_start.h"
#include "store/daily_model.h"
#include "store/daily_model_background.h"
#include "store/store_state.h"

namespace store {

namespace {

constexpr double pollInterval = 1;
// Each operation gets this limit for itself, so a sequence of several steps may take longer in
// total.
constexpr double operationLimit = 1500;

// Gives a daemon operation the same result type as a tool run, so callers handle both alike. An
// error becomes code -1 with its description as the output, and unconfirmed is set only for that
// kind of failure.
CommandResult runOperation(const StoreEnv& env, const DaemonClient& client,
                           const DaemonClient::Operation& operation, const std::stop_token& stop) {
  auto result = env.run(client, operation.op, operation.params, pollInterval, operationLimit,
                        [stop] { return stop.stop_requested(); });
  if (!result.ok()) {
    const auto* failure = result.failure();
    return {-1, result.description(), failure && failure->kind == DaemonClient::Failure::unconfirmed};
  }
  return result.value();
}

// The head of an action's output when its op went out and the service stopped answering.
std::string unconfirmedHeader(const std::string& title) {
  // Marked as a warning, as a failed action's head is.
  return "\u26A0\uFE0E " + l10n::L("%@：送信後にサービスが応答しなくなり、結果は未確認です", title) + "\n";
}

// A socket named by the CLI wins; the environment decides only when there is none.
DaemonClient standardClient(const DailyCLI& cli, const Environment& environment) {
  std::optional<std::string> socket = cli.daemonSocket();
  return socket ? DaemonClient(*socket, "operator", std::nullopt) : DaemonClient::standard(environment);
}

}  // namespace

// Picks the route by two questions: whether the arguments map to a daemon operation, and whether a
// native target is given. It works from its parameters alone, which lets the background steps call
// it without touching the model's state.
CommandResult DailyModel::perform(const StoreEnv& env, const DailyCLI& cli,
                                  const std::vector<std::string>& arguments,
                                  const std::optional<NativeRuntimeTarget>& native,
                                  double controllerStartupTimeout, const Environment& environment,
                                  const std::stop_token& stop) {
  std::optional<DaemonClient::Operation> operation = DaemonClient::operation(arguments);
  if (!native) {
    if (!operation)
      return env.runTool(cli, arguments, environment, std::nullopt, store_jobs::cancelHook(stop));
    return runOperation(env, standardClient(cli, environment), *operation, stop);
  }
  // A copy is changed, so the target's home reaches this tool run and the controller's start but
  // not the caller's environment.
  Environment targetEnvironment = environment;
  targetEnvironment["PIMLAX_DAILY_HOME"] = native->controller_home;
  if (!operation) {
    DailyCLI bundled{cli.python,
                     (std::filesystem::path(native->bundle) / "native-hip/pimlax_daily.py").string(),
                     std::nullopt, false};
    // The registry id goes ahead of the caller's words: "calibrate m" becomes "--registry-id <id>
    // calibrate m".
    std::vector<std::string> words{"--registry-id", native->registry_id};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return env.runTool(bundled, words, targetEnvironment, std::nullopt, store_jobs::cancelHook(stop));
  }
  const std::string& op = operation->op;
  // These operations go to the standard daemon even when a native target is given, so
  // "settings.set" does not wait for that target's controller to start.
  if (op.starts_with("settings.") || op.starts_with("components.") || op.starts_with("metal.")) {
    return runOperation(env, standardClient(cli, environment), *operation, stop);
  }
  DaemonClient client(native->controller_socket, "operator", native->registry_id);
  // This deadline covers the controller's start only; the operation after it has its own limit.
  double deadline = env.now() + controllerStartupTimeout;
  // A value here is the failed start's result, and the operation is then never sent.
  if (auto failed = controller::makeReady(env, *native, client, deadline, targetEnvironment, stop))
    return *failed;
  return runOperation(env, client, *operation, stop);
}

// Calls step for 0 to count - 1 on the executor and stops at the first nonzero code. If the second
// of three steps fails, the log holds two entries, last is the second's result and the third never
// runs. After a stop request it returns without calling finish or lowering jobsInFlight_.
template <class Step>
void DailyModel::runSteps(std::size_t count, Step step,
                          std::function<void(const std::string&, const CommandResult&)> finish) {
  ++jobsInFlight_;
  executor_.post([this, count, step = std::move(step), finish = std::move(finish)](std::stop_token stop) {
    std::string log;
    CommandResult last;
    for (std::size_t i = 0; i < count; ++i) {
      auto [result, entry] = step(i, stop);
      log += entry;
      if (stop.stop_requested()) return;
      // The log is captured by value because the worker goes on appending to its own string while
      // this call waits.
      queuedCall(this, [this, log] {
        setOutput(log);
        refresh(30);
      });
      last = std::move(result);
      if (last.code != 0) break;
    }
    queuedCall(this, [this, log, last, finish] {
      --jobsInFlight_;
      finish(log, last);
    });
  });
}

// Since a sequence ends at its first failure, code 0 in the last result means that every step
// passed. An unconfirmed step has code -1, so it does not lead to then.
void DailyModel::runSequence(std::vector<std::vector<std::string>> steps,
                             std::optional<NativeRuntimeTarget> native, std::optional<std::string> rereadPlan,
                             std::function<void()> then) {
  runSequenceEnding(std::move(steps), std::move(native), std::move(rereadPlan),
                    [then = std::move(then)](const std::string&, const CommandResult& last) {
                      if (last.code == 0 && then) then();
                    });
}

// Unlike runSequence, it calls ended for failed and unconfirmed runs too. A request turned away at
// the start calls nothing.
void DailyModel::runSequenceEnding(std::vector<std::vector<std::string>> steps,
                                   std::optional<NativeRuntimeTarget> native,
                                   std::optional<std::string> rereadPlan,
                                   std::function<void(const std::string&, const CommandResult&)> ended) {
  if (recorded("runSequence",
               nlohmann::json::array({steps, native ? native->encoded() : nlohmann::json(),
                                      rereadPlan ? nlohmann::json(*rereadPlan) : nlohmann::json()})))
    return;
  assertMainThread();
  // The command is the lock between runs: it stays set until the closing callback, and a second
  // request in the meantime is dropped without a message.
  if (!statusState_->cli_ || statusState_->command_ || steps.empty()) return;
  std::string title;
  // Steps {"a", "b"} and {"c"} give the title "a b → c".
  for (const auto& step : steps) {
    std::string words;
    for (const auto& word : step) words += (words.empty() ? "" : " ") + word;
    title += (title.empty() ? "" : " → ") + words;
  }
  setCommand(title);
  // Reads the status 1.5 seconds into the run, before a long step has produced any log. Passing
  // this as context cancels the timer if the model is destroyed.
  QTimer::singleShot(1500, this, [this] { refresh(30); });
  // The CLI, target and environment are copied here, so a change to the model's own during the run
  // does not reach later steps. The env is held by reference and must outlive the job.
  runSteps(
      steps.size(),
      [cli = *statusState_->cli_, steps, native = std::move(native), environment = environment_, &env = env_](
          std::size_t i, std::stop_token stop) {
        CommandResult result = perform(env, cli, steps[i], native, 10, environment, stop);
        return std::pair(result, actionLogEntry(steps[i], result));
      },
      [this, title, rereadPlan = std::move(rereadPlan), ended = std::move(ended), told = menuAction()](
          const std::string& log, const CommandResult& last) {
        const bool passed = last.code == 0;
        setCommand(std::nullopt);
        // Not a failure: the status read from now on tells what became of it.
        setOutput(last.unconfirmed ? unconfirmedHeader(title) + log : log);
        // The menu action is the one noted when the run started, not whatever is current at its
        // end.
        if (!passed && !last.unconfirmed && told) tellFailure(*told, lastNonEmptyLine(log));
        refresh(30);
        // This comes before the plan is dropped, so ended still sees the old plan.
        if (ended) ended(log, last);
        // The plan is dropped and read again whatever the outcome, as a failed run may have
        // changed something in its earlier steps.
        if (rereadPlan) {
          auto plans = this->plans();
          plans.erase(*rereadPlan);
          setPlans(std::move(plans));
          loadPlan(*rereadPlan, false, false, env_.now() + 60);
        }
      });
}

// Folds the outcome to a bool in which unconfirmed counts as not passed. A caller that must tell
// the two apart uses runDaemonSteps.
void DailyModel::runDaemon(std::string title, std::vector<std::pair<std::string, nlohmann::json>> steps,
                           std::function<void(bool)> then) {
  runDaemonSteps(std::move(title), std::move(steps), [then = std::move(then)](DaemonOutcome outcome) {
    if (then) then(outcome == DaemonOutcome::passed);
  });
}

// Needs no CLI, unlike runSequenceEnding, because the client can come from the environment. One
// client serves all the steps.
void DailyModel::runDaemonSteps(std::string title, std::vector<std::pair<std::string, nlohmann::json>> steps,
                                std::function<void(DaemonOutcome)> then) {
  if (recorded("runDaemon", nlohmann::json::array({title, steps}))) return;
  assertMainThread();
  if (statusState_->command_ || steps.empty()) return;
  setCommand(title);
  QTimer::singleShot(1500, this, [this] { refresh(30); });
  DaemonClient client = statusState_->cli_ && statusState_->cli_->daemonSocket()
                            ? DaemonClient(*statusState_->cli_->daemonSocket(), "operator", std::nullopt)
                            : DaemonClient::standard(environment_);
  runSteps(
      steps.size(),
      [client, steps, &env = env_](std::size_t i, std::stop_token stop) {
        const auto& [op, params] = steps[i];
        CommandResult result = runOperation(env, client, {op, params}, stop);
        return std::pair(result, serviceLogEntry(op, params, result));
      },
      [this, title = std::move(title), then = std::move(then), told = menuAction()](
          const std::string& log, const CommandResult& last) {
        const bool passed = last.code == 0;
        setCommand(std::nullopt);
        // An unconfirmed outcome is no failure: the status read from now on tells what became of it.
        if (last.unconfirmed)
          setOutput(unconfirmedHeader(title) + log);
        else
          setOutput(passed ? log : l10n::L("⚠︎ %@：失敗\n", title) + log);
        if (!passed && !last.unconfirmed && told) tellFailure(*told, lastNonEmptyLine(log));
        refresh(30);
        // The command is already cleared and the output written, so then may read the output or
        // start the next run.
        if (then)
          then(passed             ? DaemonOutcome::passed
               : last.unconfirmed ? DaemonOutcome::unconfirmed
                                  : DaemonOutcome::failed);
      });
}

}  // namespace store
