/*
 * Carries the store's outside work through to the real clocks, runtime tool, service, ComfyUI
 * queues and child processes. Tool runs and service ops are handed straight to the runner or
 * client, whose results come back unchanged; the wait and the detached start are done here. The
 * object has no fields, so calls from several threads share nothing through it.
 */
#include "store/store_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "image/comfy_queue.h"
#include "runtime/run_cli.h"

namespace store {

namespace {

class RealEnv final : public StoreEnv {
 public:
  double now() const override { return DaemonClient::now(); }

  // The system clock can jump when the time is set, so deadlines are measured on now() instead.
  double wallClock() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // Nothing notifies `wake`, and the predicate stays false so that a spurious wake-up does not
  // shorten the wait. It ends after `seconds`, or early once `stop` is raised; with zero or less
  // it returns at once.
  void pause(double seconds, const std::stop_token& stop) const override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  }

  CommandResult runTool(const DailyCLI& cli, const std::vector<std::string>& arguments,
                        const Environment& environment, std::optional<double> timeout,
                        const CancelHook& cancelled, std::function<void()> ended) const override {
    return runCLI(cli, arguments, environment, timeout, cancelled, std::move(ended));
  }

  DaemonClient::Result<nlohmann::json> call(const DaemonClient& service, const std::string& op,
                                            const nlohmann::json& params, std::optional<double> deadline,
                                            const std::function<bool()>& stopped) const override {
    return service.call(op, params, std::nullopt, std::nullopt, deadline, stopped);
  }

  DaemonClient::Result<CommandResult> run(const DaemonClient& service, const std::string& op,
                                          nlohmann::json params, double poll, double timeout,
                                          const std::function<bool()>& stopped) const override {
    return service.run(op, std::move(params), poll, timeout, stopped);
  }

  DaemonClient::Result<std::optional<CommandResult>> readCommand(
      const DaemonClient& service, const std::vector<std::string>& arguments, std::optional<double> deadline,
      const std::function<bool()>& stopped) const override {
    return service.readCommand(arguments, deadline, stopped);
  }

  std::optional<int> busyComfyQueue(const std::vector<int>& ports,
                                    const std::stop_token& stop) const override {
    return comfyBusyQueue(ports, comfyQueueDeadline, stop);
  }

  int startDetached(pid_t& pid, int program, const std::vector<std::string>& arguments,
                    const Environment& environment) const override {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Nothing has been started at this point, and `pid` is left as the caller had it.
    if (null < 0) return errno;
    ChildSetup setup;
    setup.outputFd = null;
    setup.nullInput = true;
    setup.ownSession = true;
    const int failed = spawnChildFile(pid, program, arguments, environment, setup);
    // The parent's copy is closed whether or not the start succeeded; otherwise each call would
    // leak a descriptor.
    close(null);
    return failed;
  }
};

}  // namespace

const StoreEnv& StoreEnv::real() {
  // Built on the first call, which the language makes safe from several threads, then shared by
  // later callers.
  static const RealEnv env;
  return env;
}

}  // namespace store
