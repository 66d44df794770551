#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"
#include "store/store_env.h"

namespace store {

// The store's reads whose run outlived its deadline: such a run is asked to stop, never killed,
// and a tool that cannot act on the request (a stopped process) keeps its process, the thread
// that waits for it and their pipes. A read of the same run (interpreter, script, home, words and
// environment) does not start another until that one has ended, so a hung tool costs one run per
// kind of read however long it hangs.
// Shared with the threads that reap the runs, which may outlive the store.
class OverrunReads : public std::enable_shared_from_this<OverrunReads> {
 public:
  // What a read gives while its earlier run has not ended.
  static constexpr const char* waitingText = "still waiting for the earlier run, which was asked to stop";

  // Runs the tool through `env`, which outlives every run started.
  explicit OverrunReads(const StoreEnv& env = StoreEnv::real()) : env_(env) {}

  // The tool's run, unless an earlier one of it overran and has not ended yet: then
  // code -1 with `waitingText`, and nothing is started. A read of a list file of the home that is
  // no regular file or is past the bound is refused with code 1 and the line naming the file, and
  // the tool is not started.
  CommandResult run(const DailyCLI& cli, const std::vector<std::string>& arguments,
                    const Environment& environment, double timeout, const std::stop_token& stop);
  // Runs that overran and have not ended.
  std::size_t waiting() const;

 private:
  const StoreEnv& env_;
  mutable std::mutex mutex_;
  std::multiset<std::string> overran_;
};

}  // namespace store
