#include "store/overrun_reads.h"

#include "runtime/run_cli.h"

#include <string_view>

namespace store {

namespace {

// Everything that makes the run: the interpreter, the script, the home it runs for, its words and
// its environment. A run of the same script for another home (after a home switch) is another run,
// and a hung run of the old one holds none of the new one's reads. Each piece is prefixed by its
// length, so no two different runs give one key.
std::string runKey(const DailyCLI& cli, const std::vector<std::string>& arguments,
                   const Environment& environment) {
  std::string key;
  const auto add = [&key](std::string_view piece) {
    key += std::to_string(piece.size());
    key += ':';
    key += piece;
  };
  add(cli.python);
  add(cli.script);
  add(cli.home ? "home " + *cli.home : "no home");
  add(cli.metalOnly ? "metal-only" : "native");
  add(std::to_string(arguments.size()));
  for (const auto& word : arguments) add(word);
  for (const auto& [name, value] : environment) {
    add(name);
    add(value);
  }
  return key;
}

}  // namespace

CommandResult OverrunReads::run(const DailyCLI& cli, const std::vector<std::string>& arguments,
                                const Environment& environment, double timeout, const std::stop_token& stop) {
  const std::string key = runKey(cli, arguments, environment);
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
