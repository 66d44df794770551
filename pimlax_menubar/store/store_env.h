#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "runtime/child_process.h"
#include "runtime/command_result.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"

namespace store {

// Everything the store reaches outside its process: the runtime tool, the service and the clocks.
// Handed to the store when it is built, so that a test of the store's own logic can script what
// these answer. Called from the store's executor as well as its thread: an implementation is
// safe to call from any thread and outlives the store and every job the store started.
class StoreEnv {
 public:
  virtual ~StoreEnv() = default;

  // The uptime clock (seconds) on which every deadline of the store is an absolute value.
  virtual double now() const = 0;
  // Seconds since the epoch, for the service's wall-clock stamps.
  virtual double wallClock() const = 0;
  // Waits `seconds` on the uptime clock; returns at once when `stop` is raised.
  virtual void pause(double seconds, const std::stop_token& stop) const = 0;

  // Runs the runtime tool (runCLI's contract).
  virtual CommandResult runTool(const DailyCLI& cli, const std::vector<std::string>& arguments,
                                const Environment& environment, std::optional<double> timeout,
                                const CancelHook& cancelled, std::function<void()> ended = {}) const = 0;

  // One op of the service at `service` (DaemonClient::call without epoch and revision).
  virtual DaemonClient::Result<nlohmann::json> call(const DaemonClient& service, const std::string& op,
                                                    const nlohmann::json& params,
                                                    std::optional<double> deadline,
                                                    const std::function<bool()>& stopped) const = 0;
  // One mutating op, polled to its end (DaemonClient::run).
  virtual DaemonClient::Result<CommandResult> run(const DaemonClient& service, const std::string& op,
                                                  nlohmann::json params, double poll, double timeout,
                                                  const std::function<bool()>& stopped) const = 0;
  // A read-only command line the service answers (DaemonClient::readCommand).
  virtual DaemonClient::Result<std::optional<CommandResult>> readCommand(
      const DaemonClient& service, const std::vector<std::string>& arguments, std::optional<double> deadline,
      const std::function<bool()>& stopped) const = 0;

  // The first of `ports` whose ComfyUI queue runs or holds a workflow (comfyBusyQueue's contract,
  // at its own deadline per port).
  virtual std::optional<int> busyComfyQueue(const std::vector<int>& ports,
                                            const std::stop_token& stop) const = 0;

  // Starts the program open at `program` (a descriptor above 2, so that the file run is the one
  // checked through it) in a session of its own with null standard streams: it outlives the
  // application. Sets `pid` to the child, which the caller reaps; 0 or the errno that kept it from
  // starting.
  virtual int startDetached(pid_t& pid, int program, const std::vector<std::string>& arguments,
                            const Environment& environment) const = 0;

  // The one that runs the real tool and talks to the real service.
  static const StoreEnv& real();
};

}  // namespace store
