#include "store/overrun_reads.h"

#include "runtime/run_cli.h"

namespace store {

namespace {

std::string commandLine(const DailyCLI& cli, const std::vector<std::string>& arguments) {
  std::string key = cli.script;
  for (const auto& word : arguments) key += '\0' + word;
  return key;
}

}  // namespace

CommandResult OverrunReads::run(const DailyCLI& cli, const std::vector<std::string>& arguments,
                                const Environment& environment, double timeout, const std::stop_token& stop) {
  const std::string key = commandLine(cli, arguments);
  {
    std::lock_guard lock(mutex_);
    if (overran_.contains(key)) return {-1, waitingText};
  }
  struct Run {
    bool ended = false;
    bool overran = false;
  };
  auto state = std::make_shared<Run>();
  auto self = shared_from_this();
  CommandResult result = runCLI(
      cli, arguments, environment, timeout, [stop] { return stop.stop_requested(); },
      [self, state, key] {
        std::lock_guard lock(self->mutex_);
        state->ended = true;
        if (!state->overran) return;
        if (auto found = self->overran_.find(key); found != self->overran_.end()) self->overran_.erase(found);
      });
  std::lock_guard lock(mutex_);
  if (!state->ended) {
    state->overran = true;
    overran_.insert(key);
  }
  return result;
}

std::size_t OverrunReads::waiting() const {
  std::lock_guard lock(mutex_);
  return overran_.size();
}

}  // namespace store
