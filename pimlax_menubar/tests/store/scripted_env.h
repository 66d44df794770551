#pragma once

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "store/store_env.h"

namespace support {

// A StoreEnv that starts nothing: each tool run and service exchange is written down and answered
// by the test's script, and the clock moves only as the test says (by `tick` at each reading) and
// by the store's own pauses, which pass at once.
class ScriptedEnv final : public store::StoreEnv {
 public:
  // One thing the store asked for: a tool run ("tool", its script, words and home) or a service
  // exchange ("call" or "run", the socket, the op and the registry id it expects).
  struct Ask {
    std::string kind;
    std::string where;
    std::vector<std::string> words;
    std::optional<std::string> home;
    std::optional<std::string> registryID;
    friend bool operator==(const Ask&, const Ask&) = default;
    // Readable in a failed comparison.
    friend void PrintTo(const Ask& ask, std::ostream* out) {
      *out << ask.kind << " " << ask.where << " [";
      for (const auto& word : ask.words) *out << " " << word;
      *out << " ] home " << ask.home.value_or("-") << " registry " << ask.registryID.value_or("-");
    }
  };

  std::function<CommandResult(const Ask&)> tool = [](const Ask&) { return CommandResult{0, ""}; };
  std::function<DaemonClient::Result<nlohmann::json>(const Ask&)> service = [](const Ask&) {
    return DaemonClient::Result<nlohmann::json>(nlohmann::json::object());
  };
  std::function<DaemonClient::Result<CommandResult>(const Ask&)> operation = [](const Ask&) {
    return DaemonClient::Result<CommandResult>(CommandResult{0, ""});
  };
  double tick = 0;

  double now() const override {
    std::lock_guard lock(mutex_);
    clock_ += tick;
    return clock_;
  }
  double wallClock() const override { return 1'800'000'000 + now(); }
  void pause(double seconds, const std::stop_token&) const override {
    std::lock_guard lock(mutex_);
    clock_ += seconds;
  }

  CommandResult runTool(const DailyCLI& cli, const std::vector<std::string>& arguments,
                        const Environment& environment, std::optional<double>, const CancelHook&,
                        std::function<void()> ended) const override {
    const auto home = environment.find("PIMLAX_DAILY_HOME");
    Ask ask{"tool", cli.script, arguments,
            home == environment.end() ? std::nullopt : std::optional(home->second), std::nullopt};
    note(ask);
    CommandResult result = tool(ask);
    if (ended) ended();
    return result;
  }

  DaemonClient::Result<nlohmann::json> call(const DaemonClient& at, const std::string& op,
                                            const nlohmann::json&, std::optional<double>,
                                            const std::function<bool()>&) const override {
    Ask ask{"call", at.socketPath, {op}, std::nullopt, at.expectedRegistryID};
    note(ask);
    return service(ask);
  }

  DaemonClient::Result<CommandResult> run(const DaemonClient& at, const std::string& op, nlohmann::json,
                                          double, double, const std::function<bool()>&) const override {
    Ask ask{"run", at.socketPath, {op}, std::nullopt, at.expectedRegistryID};
    note(ask);
    return operation(ask);
  }

  DaemonClient::Result<std::optional<CommandResult>> readCommand(
      const DaemonClient& at, const std::vector<std::string>& arguments, std::optional<double>,
      const std::function<bool()>&) const override {
    note({"read", at.socketPath, arguments, std::nullopt, at.expectedRegistryID});
    return DaemonClient::Result<std::optional<CommandResult>>(std::optional<CommandResult>());
  }

  std::optional<int> busyComfyQueue(const std::vector<int>&, const std::stop_token&) const override {
    return std::nullopt;
  }

  int startDetached(pid_t&, int, const std::vector<std::string>& arguments,
                    const Environment&) const override {
    note({"start", arguments.empty() ? std::string() : arguments.front(), arguments, std::nullopt,
          std::nullopt});
    return EPERM;
  }

  std::vector<Ask> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void note(Ask ask) const {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(ask));
  }
  mutable std::mutex mutex_;
  mutable double clock_ = 1000;
  mutable std::vector<Ask> asked_;
};

}  // namespace support
