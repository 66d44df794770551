#include "store/overrun_reads.h"

#include "runtime/small_file.h"

#include <array>
#include <filesystem>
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

// The home's list files the tool's reads show, under their names and their old ones (read while
// only the old one is there).
struct ShownFile {
  std::string_view word;
  const char* name;
  const char* oldName;
};
constexpr std::array<ShownFile, 3> shownFiles{{{"configs", "configurations.json", nullptr},
                                               {"folders", "model-folders.json", "folders.json"},
                                               {"apis", "external-apis.json", "apis.json"}}};

// Why the file a read would show cannot be read: looked at before the tool runs, since a named
// pipe in its place would hang the tool's open and a link to a device would feed it without end.
std::optional<std::string> shownFileRefusal(const DailyCLI& cli, const std::vector<std::string>& arguments) {
  if (!cli.home || arguments.empty()) return std::nullopt;
  for (const ShownFile& shown : shownFiles) {
    if (arguments.front() != shown.word) continue;
    namespace fs = std::filesystem;
    const fs::path home(*cli.home);
    std::error_code error;
    const bool onlyOld = shown.oldName && !fs::is_symlink(home / shown.name, error) &&
                         !fs::exists(home / shown.name, error) && fs::exists(home / shown.oldName, error);
    return homeFileRefusal(home / (onlyOld ? shown.oldName : shown.name));
  }
  return std::nullopt;
}

}  // namespace

CommandResult OverrunReads::run(const DailyCLI& cli, const std::vector<std::string>& arguments,
                                const Environment& environment, double timeout, const std::stop_token& stop) {
  if (auto refused = shownFileRefusal(cli, arguments)) return {1, *refused};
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
  CommandResult result = env_.runTool(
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
